#pragma once

#include <filesystem>

namespace kuv::host {

// kuv-native-host answers what needs no desktop bridge itself and loads no
// HTTP client, Unicode or launcher code, because a browser starts a new host
// for every message and most of them only ask for the modifier keys. The
// first message that needs the bridge hands the whole connection over to
// kuv-native-host-bridge, which answers it and everything after it.

// kuv-native-host-bridge in the directory of the running executable.
[[nodiscard]] std::filesystem::path bridgeProgramPath();

}  // namespace kuv::host
