#pragma once

// Folders named with --manifest-folder: where a browser kuv-register has no
// row for reads its manifests, in the format of the family it belongs to.
// Each one registered in is remembered in a small file beside the user's host
// links, so that --list, --check and --uninstall find it again.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "register/browser_locations.hpp"

namespace kuv::registration {

inline constexpr std::string_view kFolderListFile = "manifest-folders.txt";

struct ChosenFolder {
  std::filesystem::path folder;  // absolute
  BrowserFamily kind = BrowserFamily::Chromium;
};

[[nodiscard]] std::optional<BrowserFamily> parseKind(std::string_view text);
[[nodiscard]] std::string_view kindName(BrowserFamily kind);

// Stands in for the unnamed browser that reads a folder of `kind`.
[[nodiscard]] const Browser& kindBrowser(BrowserFamily kind);

// What the list in `userFolder` holds; an unreadable or odd line counts as none.
[[nodiscard]] std::vector<ChosenFolder> rememberedFolders(const std::filesystem::path& userFolder);

// Adds (or updates) `chosen` in the list; an error, or empty.
[[nodiscard]] std::string rememberFolder(const std::filesystem::path& userFolder,
                                         const ChosenFolder& chosen);

// Takes `folder` out of the list, and the list away when that empties it; an error, or empty.
[[nodiscard]] std::string forgetFolder(const std::filesystem::path& userFolder,
                                       const std::filesystem::path& folder);

// Why manifests must not go into `folder` for the user `uid`, or empty: the
// folder, or the nearest folder above it that exists, must be that user's,
// or whoever owns it could swap the manifest for one naming their program.
[[nodiscard]] std::string notTheUsers(const std::filesystem::path& folder, uid_t uid);

}  // namespace kuv::registration
