/*
 * Repeats write(2) until no bytes are left; empty input succeeds without a call, and a failure can
 * leave part of the bytes written.
 */
#include "platform/full_write.hpp"

#include <unistd.h>

#include <cerrno>

namespace kuv::platform {

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace kuv::platform
