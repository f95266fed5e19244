#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/file_descriptor.hpp"

namespace kuv::platform {

// $HOME, else the password database's entry; empty when neither is known.
[[nodiscard]] std::filesystem::path currentHomeDirectory();

// The user's Downloads folder as the desktop names it: XDG_DOWNLOAD_DIR in
// ${XDG_CONFIG_HOME:-~/.config}/user-dirs.dirs ("$HOME" expanded), else
// ~/Downloads. Nothing when there is no home folder to put it in. The folder
// may not exist yet.
[[nodiscard]] std::optional<std::filesystem::path> downloadsDirectory();

// A directory only this user can enter, for files that must live between
// program runs without being seen by anyone else.
struct PrivateDirectory {
  std::filesystem::path path;
  FileDescriptor fd;  // the directory itself, for *at() calls that follow no link
};

// `name` under ${XDG_CACHE_HOME:-~/.cache}, created (with missing parents)
// when absent. The last two levels are created with mode 0700 and must be real
// directories (no symbolic link is followed) owned by this user with no
// access for others. Either the directory or a sentence that says why not.
struct PrivateDirectoryResult {
  std::optional<PrivateDirectory> directory;
  std::string error;
};
[[nodiscard]] PrivateDirectoryResult privateCacheDirectory(const std::string& application,
                                                           const std::string& name);

// "<what>: <strerror(error)>." as one sentence for a person.
[[nodiscard]] std::string describeError(const std::string& what, int error);

}  // namespace kuv::platform
