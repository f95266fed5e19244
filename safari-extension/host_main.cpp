// kuv-extension-host: the extension's native side as a native messaging
// host. A browser starts it by the path in its manifest, possibly once per
// message, so it answers small messages itself and loads neither the HTTP and
// D-Bus libraries nor the fast JSON parser (with its C++ runtime, about 2 ms
// of every start); the first message that needs any of them (a network or
// notification action, or an archive chunk of megabytes) hands the
// connection over to kuv-extension-host-net beside it.
#include <unistd.h>

#include <string>
#include <string_view>

#include "platform/connection_handover.hpp"
#include "platform/frame_output.hpp"
#include "platform/message_loop.hpp"
#include "platform/native_messaging.hpp"
#include "platform/program_info.hpp"
#include "platform/program_location.hpp"
#include "platform/termination_hold.hpp"
#include "safari-extension/extension_host.hpp"
#include "safari-extension/extension_texts.hpp"
#include "safari-extension/host_confinement.hpp"
#include "safari-extension/message_record.hpp"

namespace {

constexpr std::string_view kHelp =
    "Usage: kuv-extension-host ORIGIN\n"
    "       kuv-extension-host MANIFEST ADD-ON-ID\n"
    "       kuv-extension-host --help | --version\n"
    "\n"
    "The native side of the KUV web extension. A browser starts it as a native\n"
    "messaging host, with the extension's origin (Chromium and its kin) or the\n"
    "host manifest's path and the add-on's id (Firefox), and exchanges\n"
    "length-prefixed JSON messages with it on standard input and output until it\n"
    "closes the input. It saves archives sent in chunks and images downloaded over\n"
    "HTTP(S) into the Downloads folder, relays calls to the KUV desktop\n"
    "application and posts desktop notifications.\n"
    "\n"
    "kuv-register makes the browsers find it.\n"
    "\n"
    "  -h, --help     print this help and exit\n"
    "      --version  print the version and exit\n";

int run(int argc, char** argv) {
  // Before any thread starts, so that every thread defers to a chunk in flight.
  kuv::platform::deferTerminationDuringHolds();
  const int frameOutput = kuv::platform::startFrameStream();
  if (frameOutput < 0) {
    return 1;
  }
  // Before the first message: from here on a fault in what parses messages
  // can write nowhere but where saving goes.
  (void)kuv::extension::confineExtensionHost();
  const std::string argv0 = kuv::platform::programPath(argc, argv);
  const kuv::extension::ExtensionServices services{kuv::extension::bundleDirectory(argv0), nullptr};
  // Messages up to this size parse faster than the fast parser would load.
  constexpr std::size_t kLargestBodyParsedHere = 64 * 1024;
  const kuv::extension::MessageParsing parsing{
      [](const std::string& body) { return kuv::extension::parseSmallMessage(body); },
      kLargestBodyParsedHere};
  kuv::platform::NativeMessageReader input(STDIN_FILENO);
  kuv::extension::serveExtensionConnection(
      input, frameOutput, services, parsing, [&](const std::string& body) {
        kuv::platform::handOverConnection(
            kuv::platform::besideThisProgram("kuv-extension-host-net"), argv0, frameOutput, body,
            input.unreadBytes());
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
      return kuv::platform::answerPersonRequest(request, "kuv-extension-host", kHelp);
    }
  }
  kuv::platform::noteTerminalInput(STDIN_FILENO, "kuv-extension-host",
                                   kuv::extension::texts::kStartedAtTerminal);
  return kuv::platform::runHostProgram(run, argc, argv);
}
