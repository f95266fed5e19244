/*
 * Keeps frames apart from stray prints by juggling duplicates of fd 1.
 */
#include "platform/frame_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

namespace kuv::platform {

void divertStandardOutput() {
  if (::fcntl(STDERR_FILENO, F_GETFD) >= 0) {
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
  } else if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
}

int takePrivateFrameOutput() {
  // Numbered from 3 up, so the copy cannot land on a standard descriptor that happens to be
  // closed. It must exist before fd 1 is diverted, or the stream would be lost.
  const int frames = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (frames < 0) {
    return -1;
  }
  divertStandardOutput();
  return frames;
}

int startFrameStream() {
  (void)std::signal(SIGPIPE, SIG_IGN);
  return takePrivateFrameOutput();
}

bool restoreFrameOutput(int frameOutput) {
  return ::dup2(frameOutput, STDOUT_FILENO) == STDOUT_FILENO;
}

}  // namespace kuv::platform
