/*
 * Detects a departed writer with a single poll, leaving any pending input unread.
 */
#include "platform/input_watch.hpp"

#include <poll.h>

namespace kuv::platform {

bool inputWriterGone(int fd, std::chrono::milliseconds timeout) {
  pollfd watched{fd, POLLRDHUP, 0};
  const int ready = ::poll(&watched, 1, static_cast<int>(timeout.count()));
  // Zero (time-out) and -1 (failed poll) both give false.
  return ready > 0 && (watched.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
}

}  // namespace kuv::platform
