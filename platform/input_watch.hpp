#pragma once

#include <chrono>

// Browsers keep a native messaging host's input open until it has replied,
// also for a one-off message, so the input's writer going away means that
// nobody waits for an answer any more: work in flight can stop.
namespace kuv::platform {

// Waits at most `timeout` for the writer of the pipe or socket `fd` to go
// away; true when it has.
[[nodiscard]] bool inputWriterGone(int fd, std::chrono::milliseconds timeout);

}  // namespace kuv::platform
