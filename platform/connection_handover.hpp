#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// In the companion: the input handed over through the arguments (read whole,
// its descriptor closed); an empty string when none was handed over; nothing
// when one was named and could not be read.
[[nodiscard]] std::optional<std::string> takeHandedOverInput(int argc, char** argv);

}  // namespace kuv::platform
