// A listener of another user on the bridge's port, while the desktop
// application is down, is no bridge: kuv-extension-host sends it neither the
// bootstrap capability nor a call, and answers that KUV is not running.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "safari-extension/tests/extension_harness.hpp"
#include "support/foreign_listener.hpp"
#include "tools/bridge_sim.hpp"

namespace {

using nlohmann::json;

constexpr const char* kCapability =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr uid_t kOtherUser = 65534;
constexpr const char* kNotRunning = "KUV is not running or its browser bridge is unavailable.";

json notRunning() {
  return {{"ok", false},
          {"notRunning", true},
          {"helperVersion", "2.0"},
          {"protocolVersion", "kuv-prepared-job-v1"},
          {"error", kNotRunning}};
}

class BridgeOwner : public kuv::test::ExtensionSandbox {
 protected:
  void SetUp() override {
    ExtensionSandbox::SetUp();
    writeCapability(std::string(kCapability) + "\n");
  }
};

TEST_F(BridgeOwner, AnotherUsersListenerGetsNothingAndCountsAsNotRunning) {
  // What such a listener answers would pass every check of a handshake.
  const std::string hello =
      json({{"ok", true}, {"protocolVersion", "kuv-prepared-job-v1"}, {"sessionToken", "t"}})
          .dump();
  for (const std::string address : {"127.0.0.1", "0.0.0.0", "::"}) {
    SCOPED_TRACE(address);
    auto listener = kuv::test::ForeignListener::start(address, 18766, kOtherUser, hello);
    ASSERT_TRUE(listener);
    auto host = startHost();
    EXPECT_EQ(exchange(*host, {{"action", "wake"}}), notRunning());
    json session = notRunning();
    session["nativeFallback"] = true;
    EXPECT_EQ(exchange(*host, {{"action", "bridge-session"}}), session);
    EXPECT_EQ(exchange(*host, {{"action", "legacy-api"},
                               {"path", "downloads"},
                               {"method", "POST"},
                               {"bodyJSON", "{\"url\":\"https://example.invalid/a\"}"}}),
              notRunning());
    expectCleanEnd(*host);
    const std::string received = listener->stopAndTakeReceived();
    EXPECT_EQ(received, "") << "the other user's listener received: " << received;
  }
  // The user's own service on the same port is used as before.
  kuv::tools::BridgeSimOptions options;
  options.capability = kCapability;
  options.startPrivate = false;
  const auto sim = kuv::tools::BridgeSim::start(options);
  ASSERT_TRUE(sim);
  auto host = startHost();
  EXPECT_EQ(exchange(*host, {{"action", "wake"}})["ok"], true);
  expectCleanEnd(*host);
}

}  // namespace
