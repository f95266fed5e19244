#pragma once

// The folder each user's manifests point at: links to the installed hosts and
// that user's own "app-path.txt". The hosts read "app-path.txt" (and the
// extension host its bootstrap capability) from the directory of the path
// they were started by, and find their partner programs through
// /proc/self/exe, so started through these links they read the user's files
// and still run the installed programs. No user needs root to register, and
// nothing of one user's lands below the install prefix.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "register/browser_locations.hpp"
#include "register/made_folders.hpp"

namespace kuv::registration {

inline constexpr std::string_view kAppPathFile = "app-path.txt";
inline constexpr std::string_view kCapabilityFile = "kuv-bootstrap-capability.txt";

// ${XDG_DATA_HOME:-~/.local/share}/kuv-helpers
[[nodiscard]] std::filesystem::path userHostFolder(const UserFolders& user);

struct FolderReport {
  std::string out;    // lines for the person
  std::string error;  // empty when everything went well
  MadeFolders made;   // the folders made for it
};

// Creates the folder when missing and points its links at `hostDirectory`:
// one per host program installed there, and one to the bootstrap capability
// when the user has none of their own and there is one beside the hosts (a
// link of ours to one that is gone is removed). With `appPath`,
// "app-path.txt" becomes the user's own file naming it; without, the hosts
// fall back to the administrator's.
[[nodiscard]] FolderReport prepareUserHostFolder(
    const std::filesystem::path& folder, const std::filesystem::path& hostDirectory,
    const std::optional<std::filesystem::path>& appPath);

// Removes the links and the "app-path.txt" that prepareUserHostFolder made
// and the record of the folders made for the user, then the folder when
// nothing else is left in it.
[[nodiscard]] FolderReport removeUserHostFolder(const std::filesystem::path& folder);

}  // namespace kuv::registration
