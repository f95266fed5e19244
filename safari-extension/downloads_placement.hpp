#pragma once

#include <fcntl.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_descriptor.hpp"

// Where saved archives and images go: a wished name turned into safe path
// components under Downloads, a location at which no file exists yet, and a
// placement that never replaces a file the user already has.
namespace kuv::extension {

// The wished name's components: "\" counts as "/", empty pieces are dropped,
// the characters : ? % * | " < >, controls (C0 with NUL, DEL, C1),
// bidirectional controls and line or paragraph separators become "_", dots
// and characters that show nothing (blanks of every width, zero-width and
// other invisible characters) go from both ends, each piece keeps its first
// 180 characters (fewer when their UTF-8 form would not fit a file name
// here) without blanks at its new end, and "", "." and ".." are dropped.
// Empty when nothing is left.
[[nodiscard]] std::vector<std::string> safeRelativePath(std::string_view wishedName);

// The components joined with "/", as replies name a saved file.
[[nodiscard]] std::string joinedPath(const std::vector<std::string>& components);

// `location` when nothing exists there (a dangling link counts as
// something), else "base (n).ext" for the first n from 2 to 9999 that is
// free, else "<UUID>-<name>" in the same folder.
[[nodiscard]] std::filesystem::path uniqueDestination(const std::filesystem::path& location);

struct Placement {
  std::optional<std::filesystem::path> destination;
  // The destination's folder, open: the file goes in here, never through a
  // path that a link planted meanwhile could turn elsewhere.
  platform::FileDescriptor folder{-1};
  std::string error;  // a sentence for the user when there is no destination
};

// Downloads followed by the components: the folders but the last are
// created, the last becomes a unique destination in them. Below Downloads
// no link is followed: a link where a folder should be fails as a folder
// that cannot be made ("Not a directory"), a link at the last name counts
// as a taken name. A failure leaves no folder it made behind; a path too
// long for the system fails before anything is made.
[[nodiscard]] Placement downloadsPlacement(const std::vector<std::string>& components);

// A file to be placed: an open descriptor, and its name when it has one (an
// unnamed temporary file has none), relative to `folder` when that is set.
struct SourceFile {
  int fd = -1;
  std::optional<std::filesystem::path> path;
  int folder = AT_FDCWD;
};

struct PlaceResult {
  std::optional<std::filesystem::path> savedPath;  // where it went
  bool copied = false;                             // a copy was made; a named source is still there
  std::string error;
};

// Gives the source the placement's destination without ever replacing a file:
// when a file of that name appears first, the next unique name is taken.
// A named source is renamed (linked and unlinked where renaming without
// replacing is not supported); across file systems, or for an unnamed
// source that cannot be linked, the bytes are copied into a temporary file
// beside the destination that appears under its name only when complete.
[[nodiscard]] PlaceResult placeFile(const SourceFile& source, const Placement& placement);

// A temporary file in a folder, to be placed with placeFile: unnamed where
// the file system allows it (then nothing is left behind whatever happens to
// the process), else hidden under a random name and removed again by the
// destructor unless it was placed.
class TemporaryFile {
 public:
  // Nothing, with errno set, when no such file can be made in the open
  // folder `folder`.
  [[nodiscard]] static std::optional<TemporaryFile> create(int folder);
  ~TemporaryFile();
  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] SourceFile source() const { return {fd_, name_, folder_.get()}; }

 private:
  TemporaryFile(int fd, platform::FileDescriptor folder, std::optional<std::string> name)
      : fd_(fd), folder_(std::move(folder)), name_(std::move(name)) {}
  int fd_ = -1;
  platform::FileDescriptor folder_;
  std::optional<std::string> name_;
};

}  // namespace kuv::extension
