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

// kuv-native-host-bridge in the directory of the running executable.
[[nodiscard]] std::filesystem::path bridgeProgramPath();

// The argument that carries the version the connection was pinned to.
inline constexpr std::string_view kPinnedVersionArgument = "--pinned-version";

// Hands the connection over to kuv-native-host-bridge (see
// platform::handOverConnection) together with the version pinned when the
// connection began: one connection answers under one version, so a bundle
// updated since then must not change "helperVersion" or the version checks
// half-way. Returns only when the hand-over failed.
void handOverToBridgeProgram(const std::string& argv0, const std::string& hostVersion,
                             int frameOutput, std::string_view message, std::string_view readAhead);

// In kuv-native-host-bridge: the version pinned by the host that handed the
// connection over; nothing when the program was started without one.
[[nodiscard]] std::optional<std::string> handedOverHostVersion(int argc, char** argv);

}  // namespace kuv::host
