#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "platform/file_descriptor.hpp"
#include "platform/full_write.hpp"
#include "platform/user_folders.hpp"
#include "platform/uuid.hpp"

namespace kuv::platform {

namespace {

// Unlinks the temporary file unless it was renamed into place.
class PendingFile {
 public:
  explicit PendingFile(std::string path) : path_(std::move(path)) {}
  ~PendingFile() {
    if (!path_.empty()) {
      ::unlink(path_.c_str());
    }
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }
  void keep() { path_.clear(); }

 private:
  std::string path_;
};

// A new file of a unique name beside `path`, made with O_EXCL so that an
// existing name, a link among them, is never opened.
std::optional<std::pair<FileDescriptor, std::string>> createSibling(
    const std::filesystem::path& folder, const std::filesystem::path& path, mode_t mode) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = (folder / ("." + path.filename().string() + "." + randomUuid())).string();
    FileDescriptor file(
        ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (file.get() >= 0) {
      return std::make_pair(std::move(file), std::move(name));
    }
    if (errno != EEXIST) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string replaceFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                                  mode_t mode, ModeRule rule) {
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // An exact mode is set once the file is ours; until then nobody else may
  // open it, even when the mode will allow that later.
  auto created = createSibling(folder, path, rule == ModeRule::exact ? S_IRUSR | S_IWUSR : mode);
  if (!created) {
    return describeError("Cannot create a file in " + folder.string(), errno);
  }
  FileDescriptor file = std::move(created->first);
  PendingFile pending(std::move(created->second));
  if ((rule == ModeRule::exact && ::fchmod(file.get(), mode) != 0) ||
      !writeAll(file.get(), bytes) || ::fsync(file.get()) != 0) {
    return describeError("Cannot write " + pending.path(), errno);
  }
  if (const int error = file.close(); error != 0) {
    return describeError("Cannot write " + pending.path(), error);
  }
  if (::rename(pending.path().c_str(), path.c_str()) != 0) {
    return describeError("Cannot put " + path.string() + " in place", errno);
  }
  pending.keep();
  // The rename itself reaches the disk only with the folder.
  FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() >= 0) {
    ::fsync(directory.get());
  }
  return {};
}

}  // namespace kuv::platform
