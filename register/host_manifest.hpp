#pragma once

// The native messaging host manifest: its two formats, the checks on what
// goes into it, and reading one back.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "register/browser_locations.hpp"

namespace kuv::registration {

struct HostManifest {
  std::string name;
  std::string description;
  std::filesystem::path path;  // absolute
  // Origins "chrome-extension://<id>/" for the Chromium family, add-on IDs for Firefox.
  std::vector<std::string> allowed;
};

// The manifest as the family's browsers read it, as UTF-8 JSON ending in a line end.
[[nodiscard]] std::string manifestText(const HostManifest& manifest, BrowserFamily family);

// What is read back from a manifest; nothing when the file is not one.
[[nodiscard]] std::optional<HostManifest> readManifest(const std::filesystem::path& file);
// The same from a manifest's bytes.
[[nodiscard]] std::optional<HostManifest> parseManifest(std::string_view text);
// A manifest names a path, a few origins and a sentence: anything larger is not one of ours.
inline constexpr std::size_t kMaxManifestBytes = 64 * 1024;

// "chrome-extension://" + 32 letters a..p + "/".
[[nodiscard]] bool isChromiumOrigin(std::string_view origin);
// An e-mail-like ID ("name@example.org") or a GUID in braces.
[[nodiscard]] bool isFirefoxAddonId(std::string_view id);
// Lower-case letters, digits, "_" and ".", with no "." at either end or twice in a row.
[[nodiscard]] bool isHostName(std::string_view name);

}  // namespace kuv::registration
