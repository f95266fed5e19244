#pragma once

// A path resolved the way the kernel resolves it, one entry at a time on
// descriptors, keeping every entry it meets: each folder from / down, each
// link with what it says, and the entry the path names. Who may change what
// a path leads to is decided by those entries, and a program judged by them
// is started from the descriptor the walk holds, so that nothing can be
// swapped in between.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_descriptor.hpp"

namespace kuv::platform {

struct WalkStep {
  // Where the entry is, as a path without links.
  std::filesystem::path location;
  struct stat info {};     // of the entry itself: a link is not followed
  std::string linkTarget;  // what a link says, as written; empty otherwise
  [[nodiscard]] bool isLink() const { return S_ISLNK(info.st_mode); }
};

struct WalkedPath {
  // In the order met: "/" first, the entry the path names last (when reached).
  std::vector<WalkStep> steps;
  // An O_PATH descriptor of the entry the path names, every link followed.
  FileDescriptor entry{-1};
  // 0 when the walk reached the entry; else why it stopped (ENOENT, ENOTDIR,
  // ELOOP for more than 40 links, EACCES ...).
  int error = 0;
  // Where the walk stopped, with the rest of the path as it would have gone
  // on: for ENOENT, the path that is missing, links already followed.
  std::filesystem::path stoppedAt;
};

// Walks `path` (made absolute against the working folder when relative).
[[nodiscard]] WalkedPath walkPath(const std::filesystem::path& path);

}  // namespace kuv::platform
