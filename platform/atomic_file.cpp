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
  PendingFile(int folder, std::string name) : folder_(folder), name_(std::move(name)) {}
  ~PendingFile() {
    if (!name_.empty()) {
      ::unlinkat(folder_, name_.c_str(), 0);
    }
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  [[nodiscard]] const std::string& name() const { return name_; }
  void keep() { name_.clear(); }

 private:
  int folder_;
  std::string name_;
};

// A new file of a unique name in `folder`, made with O_EXCL so that an
// existing name, a link among them, is never opened.
std::optional<std::pair<FileDescriptor, std::string>> createSibling(int folder,
                                                                    const std::string& name,
                                                                    mode_t mode) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string sibling = "." + name + "." + randomUuid();
    FileDescriptor file(::openat(folder, sibling.c_str(),
                                 O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (file.get() >= 0) {
      return std::make_pair(std::move(file), std::move(sibling));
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
  FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0 && errno == EACCES) {
    // A folder one may write but not list: files can still be made in it,
    // only the rename's flush to disk is left to the system.
    directory = FileDescriptor(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  if (directory.get() < 0) {
    return describeError("Cannot create a file in " + folder.string(), errno);
  }
  return replaceFileAtomicallyIn(directory.get(), folder, path.filename().string(), bytes, mode,
                                 rule);
}

std::string replaceFileAtomicallyIn(int folder, const std::filesystem::path& shownFolder,
                                    const std::string& name, std::string_view bytes, mode_t mode,
                                    ModeRule rule) {
  // An exact mode is set once the file is ours; until then nobody else may
  // open it, even when the mode will allow that later.
  auto created = createSibling(folder, name, rule == ModeRule::exact ? S_IRUSR | S_IWUSR : mode);
  if (!created) {
    return describeError("Cannot create a file in " + shownFolder.string(), errno);
  }
  FileDescriptor file = std::move(created->first);
  PendingFile pending(folder, std::move(created->second));
  const auto shown = (shownFolder / pending.name()).string();
  if ((rule == ModeRule::exact && ::fchmod(file.get(), mode) != 0) ||
      !writeAll(file.get(), bytes) || ::fsync(file.get()) != 0) {
    return describeError("Cannot write " + shown, errno);
  }
  if (const int error = file.close(); error != 0) {
    return describeError("Cannot write " + shown, error);
  }
  if (::renameat(folder, pending.name().c_str(), folder, name.c_str()) != 0) {
    return describeError("Cannot put " + (shownFolder / name).string() + " in place", errno);
  }
  pending.keep();
  // The rename itself reaches the disk only with the folder.
  ::fsync(folder);
  return {};
}

}  // namespace kuv::platform
