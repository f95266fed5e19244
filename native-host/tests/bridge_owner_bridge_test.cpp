// Listeners of another user on the bridge's ports, while the desktop
// application is down, are no bridge: kuv-native-host sends them neither a
// credential nor a call, answers as when nothing listens, and says why in
// its trace.
#include <gtest/gtest.h>

#include <algorithm>

#include "native-host/tests/host_harness.hpp"
#include "support/foreign_listener.hpp"

namespace kuv::host {
namespace {

using json = nlohmann::json;
using kuv::test::ForeignListener;
using kuv::test::HostInstall;

constexpr uid_t kOtherUser = 65534;

class BridgeOwner : public kuv::test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    install_ = std::make_unique<HostInstall>(root(), home());
    // Nothing may start an application that would take the ports back.
    install_->setSettings(R"({"launchFromBrowser": false})");
  }

  // The replies of one host to every message.
  std::vector<json> replies(const std::vector<json>& messages) const {
    auto host = install_->startHost();
    std::vector<json> out;
    for (const auto& message : messages) {
      out.push_back(kuv::test::exchange(*host, message));
    }
    return out;
  }

  std::unique_ptr<HostInstall> install_;
};

const std::vector<json> kMessages = {
    {{"action", "wake"}, {"requestId", "wake"}},
    {{"action", "bridge-session"}, {"requestId", "session"}},
    {{"action", "legacy-api"}, {"path", "downloads"}, {"requestId", "relay"}},
    {{"action", "legacy-api"}, {"path", "downloads"}, {"forceInternal", true}},
};

TEST_F(BridgeOwner, AnotherUsersListenersAreAnsweredAsNothingListening) {
  const auto alone = replies(kMessages);
  ASSERT_EQ(
      alone.front().value("notRunning", false) || alone.front().value("launchDisabled", false),
      true)
      << alone.front();
  // What they answer would pass every check of a handshake and a status.
  const std::string answer = json({{"ok", true},
                                   {"ready", true},
                                   {"protocolVersion", "kuv-prepared-job-v1"},
                                   {"sessionToken", "t"}})
                                 .dump();
  auto publicSide = ForeignListener::start("127.0.0.1", 18766, kOtherUser, answer);
  auto privateSide = ForeignListener::start("::", 18767, kOtherUser, answer);
  ASSERT_TRUE(publicSide && privateSide);
  std::filesystem::remove(install_->traceFile());
  EXPECT_EQ(replies(kMessages), alone);
  const std::string toPublic = publicSide->stopAndTakeReceived();
  const std::string toPrivate = privateSide->stopAndTakeReceived();
  EXPECT_EQ(toPublic, "") << "the listener on 18766 received: " << toPublic;
  EXPECT_EQ(toPrivate, "") << "the listener on 18767 received: " << toPrivate;
  const auto trace = install_->traceEntries();
  // The private bridge is asked only once the public service answers.
  const std::string refused = "none | BRIDGE LISTENER REFUSED | port=18766 owner=65534";
  EXPECT_NE(std::find(trace.begin(), trace.end(), refused), trace.end())
      << refused << " is not in the trace";
}

// The user's own public service is used while another user holds the
// private bridge's port: relayed calls take the public route and the
// private bridge's token goes nowhere.
TEST_F(BridgeOwner, AnotherUsersPrivateBridgeIsPassedOver) {
  auto privateSide = ForeignListener::start("127.0.0.1", 18767, kOtherUser,
                                            json({{"ok", true}, {"ready", true}}).dump());
  ASSERT_TRUE(privateSide);
  auto options = HostInstall::simOptions();
  options.startPrivate = false;
  auto sim = tools::BridgeSim::start(options);
  ASSERT_TRUE(sim) << "bridge ports busy";
  const auto answers =
      replies({{{"action", "legacy-api"}, {"path", "downloads"}, {"requestId", "relay"}}});
  EXPECT_EQ(answers.front().value("httpStatus", 0), 200) << answers.front();
  const std::string received = privateSide->stopAndTakeReceived();
  EXPECT_EQ(received, "") << "the listener on 18767 received: " << received;
  EXPECT_EQ(install_->traceEntries(),
            (std::vector<std::string>{"relay | NATIVE MESSAGE RECEIVED | path=downloads",
                                      "none | BRIDGE LISTENER REFUSED | port=18767 owner=65534",
                                      "relay | PRIVATE BRIDGE NOT READY | status=couldNotConnect",
                                      "relay | PRIVATE BRIDGE READY | route=18766-fallback"}));
}

// A listener bound to the loopback interface (SO_BINDTODEVICE) takes
// connections to 127.0.0.1 like an unbound one: another user's gets nothing
// and the trace names its owner.
TEST_F(BridgeOwner, AnotherUsersListenerBoundToTheLoopbackInterfaceIsRefused) {
  auto publicSide = ForeignListener::start(
      "127.0.0.1", 18766, kOtherUser,
      json({{"ok", true}, {"protocolVersion", "kuv-prepared-job-v1"}}).dump(), {false, "lo"});
  ASSERT_TRUE(publicSide);
  const auto answers = replies({kMessages.front()});
  EXPECT_TRUE(answers.front().value("notRunning", false) ||
              answers.front().value("launchDisabled", false))
      << answers.front();
  const std::string received = publicSide->stopAndTakeReceived();
  EXPECT_EQ(received, "") << "the listener on 18766 received: " << received;
  const auto trace = install_->traceEntries();
  const std::string refused = "none | BRIDGE LISTENER REFUSED | port=18766 owner=65534";
  EXPECT_NE(std::find(trace.begin(), trace.end(), refused), trace.end())
      << refused << " is not in the trace";
}

}  // namespace
}  // namespace kuv::host
