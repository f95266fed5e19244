// kuv-extension-host-net: the extension's native side with its network and
// notification operations. kuv-extension-host executes it at the first
// message that needs either, handing over that message and what it had read
// ahead; from then on this program answers every message, in order, until
// input ends.
#include <unistd.h>

#include <string>
#include <utility>

#include "platform/connection_handover.hpp"
#include "platform/frame_output.hpp"
#include "platform/http_client.hpp"
#include "platform/message_loop.hpp"
#include "platform/notification_center.hpp"
#include "platform/termination_hold.hpp"
#include "safari-extension/extension_host.hpp"
#include "safari-extension/message_record.hpp"

namespace {

int run(int argc, char** argv) {
  // Before any thread starts, so that every thread defers to a chunk in flight.
  kuv::platform::deferTerminationDuringHolds();
  auto connection = kuv::platform::takeHandedOverConnection(argc, argv);
  if (!connection) {
    return 1;
  }
  kuv::platform::HttpClient http;
  const auto notifications = kuv::platform::makeDesktopNotificationCenter();
  const kuv::extension::ExtensionServices services{
      kuv::extension::bundleDirectory(kuv::platform::programPath(argc, argv)), &http,
      notifications.get()};
  kuv::extension::MessageRecordParser parser;
  const kuv::extension::MessageParsing parsing{
      [&parser](const std::string& body) { return parser.parse(body); }};
  kuv::extension::serveExtensionConnection(connection->input, connection->frameOutput, services,
                                           parsing, [](const std::string&) {});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return kuv::platform::runHostProgram(run, argc, argv);
}
