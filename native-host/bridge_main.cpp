// kuv-native-host-bridge: the half of kuv-native-host that talks to the
// desktop application. kuv-native-host executes it, handing over the message
// it could not answer and what it had read ahead; from then on this program
// answers every framed message with exactly one framed reply, in order, until
// its input ends.
#include <unistd.h>

#include <string>
#include <utility>

#include "native-host/bridge_client.hpp"
#include "native-host/bridge_dispatch.hpp"
#include "native-host/bridge_handover.hpp"
#include "native-host/handlers.hpp"
#include "native-host/host_settings.hpp"
#include "native-host/launch_readiness.hpp"
#include "native-host/replies.hpp"
#include "native-host/reply_texts.hpp"
#include "native-host/runtime_trace.hpp"
#include "platform/app_opener.hpp"
#include "platform/connection_handover.hpp"
#include "platform/frame_output.hpp"
#include "platform/message_loop.hpp"
#include "platform/modifier_keys.hpp"
#include "platform/native_messaging.hpp"

namespace {

int run(int argc, char** argv) {
  auto connection = kuv::platform::takeHandedOverConnection(argc, argv);
  if (!connection) {
    return 1;
  }

  const std::string argv0 = kuv::platform::programPath(argc, argv);
  const auto pinnedVersion = kuv::host::handedOverHostVersion(argc, argv);
  const kuv::host::HostSettings settings = pinnedVersion
                                               ? kuv::host::makeHostSettings(argv0, *pinnedVersion)
                                               : kuv::host::makeHostSettings(argv0);
  kuv::host::RuntimeTrace trace(settings);
  kuv::host::BridgeClient bridge(settings, &trace);
  kuv::platform::SpawnAppOpener opener(kuv::platform::systemOpenerPath());
  kuv::host::LaunchReadiness readiness(settings, bridge, opener);
  kuv::host::HostContext context{settings, bridge, trace, readiness};
  const auto modifierKeys = kuv::platform::makeDesktopModifierKeySource();
  const nlohmann::json tooLarge =
      kuv::host::plainErrorReply(settings, kuv::host::texts::kReplyTooLarge);

  kuv::platform::serveNativeMessages(
      connection->input, connection->frameOutput, tooLarge, [&](const std::string& body) {
        return kuv::host::replyToMessage(context, *modifierKeys, body);
      });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return kuv::platform::runHostProgram(run, argc, argv);
}
