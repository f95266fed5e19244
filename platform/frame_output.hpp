#pragma once

namespace kuv::platform {

// Moves the frame stream from fd 1 to a private close-on-exec descriptor and
// points fd 1 at stderr (or /dev/null), so that nothing a library prints can
// ever land between two frames. The private descriptor, or -1.
[[nodiscard]] int takePrivateFrameOutput();

// What every native messaging program does first: SIGPIPE is ignored (a
// browser that has gone away makes write(2) fail with EPIPE, and the message
// loop then ends in order instead of the process dying from the signal), and
// the frame stream is taken as by takePrivateFrameOutput. Its descriptor, or
// -1.
[[nodiscard]] int startFrameStream();

// Puts the frame stream back on fd 1, for a program that this one executes.
[[nodiscard]] bool restoreFrameOutput(int frameOutput);

// Points fd 1 away from the frame stream again after restoreFrameOutput.
void divertStandardOutput();

}  // namespace kuv::platform
