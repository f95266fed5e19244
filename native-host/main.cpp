// kuv-native-host: a browser starts one process per native messaging
// connection; it answers every framed message with exactly one framed reply,
// in order, until its input ends. Messages that need the desktop application
// hand the connection over to kuv-native-host-bridge.
#include <unistd.h>

#include <string>
#include <string_view>

#include "native-host/bridge_handover.hpp"
#include "native-host/dispatch.hpp"
#include "native-host/host_envelope.hpp"
#include "native-host/host_settings.hpp"
#include "native-host/replies.hpp"
#include "native-host/reply_texts.hpp"
#include "platform/connection_handover.hpp"
#include "platform/frame_output.hpp"
#include "platform/message_loop.hpp"
#include "platform/modifier_keys.hpp"
#include "platform/native_messaging.hpp"
#include "platform/program_info.hpp"

namespace {

constexpr std::string_view kHelp =
    "Usage: kuv-native-host ORIGIN\n"
    "       kuv-native-host MANIFEST ADD-ON-ID\n"
    "       kuv-native-host --help | --version\n"
    "\n"
    "The native messaging host of the KUV browser extension. A browser starts it\n"
    "for each connection of the extension, with the extension's origin (Chromium\n"
    "and its kin) or the host manifest's path and the add-on's id (Firefox), and\n"
    "exchanges length-prefixed JSON messages with it on standard input and output\n"
    "until it closes the input. The host relays download jobs and bridge calls to\n"
    "the KUV desktop application, starting it when the user's settings allow.\n"
    "\n"
    "kuv-register makes the browsers find it.\n"
    "\n"
    "  -h, --help     print this help and exit\n"
    "      --version  print the version and exit\n";

int run(int argc, char** argv) {
  const int frameOutput = kuv::platform::startFrameStream();
  if (frameOutput < 0) {
    return 1;
  }

  const std::string argv0 = kuv::platform::programPath(argc, argv);
  const kuv::host::HostSettings settings = kuv::host::makeHostSettings(argv0);
  const auto modifierKeys = kuv::platform::makeDesktopModifierKeySource();
  const nlohmann::json tooLarge =
      kuv::host::plainErrorReply(settings, kuv::host::texts::kReplyTooLarge);

  kuv::platform::NativeMessageReader input(STDIN_FILENO);
  kuv::platform::serveNativeMessages(input, frameOutput, tooLarge, [&](const std::string& body) {
    const auto envelope = kuv::host::decodeHostEnvelope(body);
    if (!envelope) {
      return kuv::host::undecodableReply();
    }
    if (const auto kind = kuv::host::messageKind(*envelope); !kuv::host::needsDesktopBridge(kind)) {
      return kuv::host::replyWithoutBridge(settings, *modifierKeys, kind);
    }
    kuv::host::handOverToBridgeProgram(argv0, settings.hostVersion, frameOutput, body,
                                       input.unreadBytes());
    // Still here: the bridge half is missing or could not start.
    return kuv::host::plainErrorReply(settings, kuv::host::texts::kServiceNotResponding);
  });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A person trying the program by hand; a browser's first argument is an
  // origin or a manifest path, never one of these.
  if (argc > 1) {
    if (const auto request = kuv::platform::personRequest(argv[1]);
        request != kuv::platform::PersonRequest::None) {
      return kuv::platform::answerPersonRequest(request, "kuv-native-host", kHelp);
    }
  }
  kuv::platform::noteTerminalInput(STDIN_FILENO, "kuv-native-host",
                                   kuv::host::texts::kStartedAtTerminal);
  return kuv::platform::runHostProgram(run, argc, argv);
}
