#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/native_messaging.hpp"

namespace kuv::platform {

// A native messaging host that a browser starts for every message must start
// fast, so it answers what it can without loading heavy libraries (HTTP, TLS,
// Unicode tables) and hands the whole connection over to a companion program
// at the first message that needs them. The companion answers that message and
// everything after it.

// The argument that carries the handed-over input's descriptor.
inline constexpr std::string_view kHandedOverInputArgument = "--handed-over-input-fd";

// Replaces this process with `program`, keeping argv[0] (programs find their
// installation from it) and stdin, with the frame stream back on fd 1. The
// message being answered and every byte read ahead after it go along in an
// in-memory file, so nothing is lost and the order of replies stays.
// `extraArguments` follow the descriptor's two arguments, for what else the
// connection must keep (the companion reads them from argv[3] on). Returns
// only when the hand-over failed; fd 1 is then diverted again.
void handOverConnection(const std::filesystem::path& program, const std::string& argv0,
                        int frameOutput, std::string_view message, std::string_view readAhead,
                        const std::vector<std::string>& extraArguments = {});

// In the companion: the connection as the first program left it, its input
// with the handed-over bytes first and the frame stream (started as
// startFrameStream does). Nothing when the handed-over input was named and
// cannot be read, since the message in it would be lost and every later reply
// would answer the wrong request, or when the frame stream cannot be had.
struct HandedOverConnection {
  NativeMessageReader input;
  int frameOutput;
};
[[nodiscard]] std::optional<HandedOverConnection> takeHandedOverConnection(int argc, char** argv);

}  // namespace kuv::platform
