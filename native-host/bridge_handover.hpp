#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kuv::host {

// kuv-native-host answers what needs no desktop bridge itself and loads no
// HTTP client, Unicode or launcher code, because a browser starts a new host
// for every message and most of them only ask for the modifier keys. The
// first message that needs the bridge hands the whole connection over to
// kuv-native-host-bridge, which answers it and everything after it.

// kuv-native-host-bridge in the directory of the running executable, found
// through /proc/self/exe so that neither argv[0], the environment nor a
// message can change what is executed. Empty when that cannot be read.
[[nodiscard]] std::filesystem::path bridgeProgramPath();

// The arguments that carry the handed-over input's descriptor and the version
// the connection was pinned to.
inline constexpr std::string_view kHandedOverInputArgument = "--handed-over-input-fd";
inline constexpr std::string_view kPinnedVersionArgument = "--pinned-version";

// What one connection carries across the hand-over.
struct HandedOverConnection {
  std::string input;  // the message being answered and every byte read ahead
  // The version pinned when the connection began. One connection answers
  // under one version: a bundle updated since then must not change
  // "helperVersion" or the version checks half-way. Absent only when the
  // program was started without a hand-over.
  std::optional<std::string> hostVersion;
};

// Replaces this process with `program`, keeping argv[0] (the installed
// application is found from it) and stdin, with the frame stream back on
// fd 1. The message being answered and every byte read ahead after it go
// along in an in-memory file, so nothing is lost and the order of replies
// stays; the pinned version goes along as an argument. Returns only when the
// hand-over failed; fd 1 is then diverted again.
void handOverToBridgeProgram(const std::filesystem::path& program, const std::string& argv0,
                             const std::string& hostVersion, int frameOutput,
                             std::string_view message, std::string_view readAhead);

// In kuv-native-host-bridge: the connection handed over through the arguments
// (the input read whole, its descriptor closed); empty input and no version
// when nothing was handed over; nothing when an input was named and could not
// be read.
[[nodiscard]] std::optional<HandedOverConnection> takeHandedOverConnection(int argc, char** argv);

}  // namespace kuv::host
