#include "native-host/bridge_handover.hpp"

#include "platform/program_location.hpp"

namespace kuv::host {

std::filesystem::path bridgeProgramPath() {
  return platform::besideThisProgram("kuv-native-host-bridge");
}

}  // namespace kuv::host
