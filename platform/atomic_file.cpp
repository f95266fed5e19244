#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/file_descriptor.hpp"
#include "platform/full_write.hpp"
#include "platform/user_folders.hpp"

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

}  // namespace

std::string replaceFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                                  mode_t mode) {
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string pattern = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkostemp creates with O_CREAT|O_EXCL: an existing name, a link among them, is never opened.
  FileDescriptor file(::mkostemp(name.data(), O_CLOEXEC));
  if (file.get() < 0) {
    return describeError("Cannot create a file in " + folder.string(), errno);
  }
  PendingFile pending(name.data());
  if (::fchmod(file.get(), mode) != 0 || !writeAll(file.get(), bytes) || ::fsync(file.get()) != 0) {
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
