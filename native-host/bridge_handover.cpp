/*
 * Passes the pinned version from one program to the other as a pair of arguments, so the order
 * written by the hand-over must match the positions read back here.
 */
#include "native-host/bridge_handover.hpp"

#include "platform/connection_handover.hpp"
#include "platform/program_location.hpp"

namespace kuv::host {

std::filesystem::path bridgeProgramPath() {
  return platform::besideThisProgram("kuv-native-host-bridge");
}

void handOverToBridgeProgram(const std::string& argv0, const std::string& hostVersion,
                             int frameOutput, std::string_view message,
                             std::string_view readAhead) {
  platform::handOverConnection(bridgeProgramPath(), argv0, frameOutput, message, readAhead,
                               {std::string(kPinnedVersionArgument), hostVersion});
}

std::optional<std::string> handedOverHostVersion(int argc, char** argv) {
  // Right after the handed-over input's descriptor, where the host put it.
  if (argc < 5 || argv[1] != platform::kHandedOverInputArgument ||
      argv[3] != kPinnedVersionArgument) {
    return std::nullopt;
  }
  // The check on argc above guarantees that argv[4] exists. An empty version still counts as
  // handed over.
  return std::string(argv[4]);
}

}  // namespace kuv::host
