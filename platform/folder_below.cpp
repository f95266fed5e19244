/*
 * Opens a subfolder with openat2 and its strict path resolution, and turns to plain openat only
 * when that call itself is unavailable.
 */
#include "platform/folder_below.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace kuv::platform {

FileDescriptor openFolderBelow(int parent, const std::string& name) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const auto fd = static_cast<int>(::syscall(SYS_openat2, parent, name.c_str(), &how, sizeof how));
  // Other errors, such as ENOENT or ELOOP, are answers about the path, so they end here without a
  // second try.
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) {
    return FileDescriptor(fd);
  }
  return FileDescriptor(
      ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace kuv::platform
