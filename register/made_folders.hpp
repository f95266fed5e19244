#pragma once

// The folders kuv-register makes for a user, and taking them away again. A
// user's folders are theirs alone (mode 0700, as the XDG base directory rules
// ask), and each one made is written down in the user's host folder so that
// --uninstall can remove it once it is empty. A folder is known by its device
// and inode, and reached from the home folder without following a link: a
// folder swapped for a link (a sandboxed app may swap its own) or for another
// folder is not the one that was made, and stays.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_descriptor.hpp"

namespace kuv::registration {

inline constexpr mode_t kUserFolderMode = 0700;
inline constexpr std::string_view kMadeFoldersFile = "made-folders.json";

struct MadeFolder {
  std::filesystem::path path;
  dev_t device = 0;
  ino_t inode = 0;
};
using MadeFolders = std::vector<MadeFolder>;

// Makes the folder `name` in the open folder `parent` (shown as `shown`) with
// `mode` unless it is there, and opens it without following a link; a folder
// it made is added to `made` when that is given. Fails as openat does.
[[nodiscard]] platform::FileDescriptor makeFolderIn(int parent, const std::filesystem::path& shown,
                                                    const std::string& name, mode_t mode,
                                                    MadeFolders* made);

struct MadeOutcome {
  platform::FileDescriptor folder{-1};
  std::string problem;  // empty when the folder is open
};

// Makes every missing folder on the way to `folder` with `mode`, below the
// deepest one that is there (which is opened as named: the user's own links
// above count), and opens it.
[[nodiscard]] MadeOutcome makeFolders(const std::filesystem::path& folder, mode_t mode,
                                      MadeFolders* made);

// What the user's host folder says was made; nothing when it says nothing.
[[nodiscard]] MadeFolders readMadeFolders(const std::filesystem::path& hostFolder);

// Writes down `made` in the host folder, replacing what was there; with
// nothing to write, the record goes. Empty on success, else a sentence.
[[nodiscard]] std::string writeMadeFolders(const std::filesystem::path& hostFolder,
                                           const MadeFolders& made);

// `known` with `more` added, each folder once.
[[nodiscard]] MadeFolders mergedFolders(MadeFolders known, const MadeFolders& more);

struct FolderRemoval {
  std::string out;   // "removed <folder>" for each
  MadeFolders kept;  // still there and still the one made
};

// Removes each folder of `made` that is empty, the deepest first. Those below
// `home` are reached from it one level at a time, no link followed.
[[nodiscard]] FolderRemoval removeEmptyFolders(const MadeFolders& made,
                                               const std::filesystem::path& home);

}  // namespace kuv::registration
