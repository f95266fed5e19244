// Launches that can never succeed: each one polls the handshake 24 times
// (about six seconds of sleeping) before the host gives up.
#include <gtest/gtest.h>

#include "native-host/tests/host_harness.hpp"

namespace kuv::host {
namespace {

using json = nlohmann::json;
using kuv::test::exchange;
using kuv::test::HostInstall;
using tools::BridgeSide;

class HostLaunchGivesUp : public kuv::test::Sandbox {};

// A running application whose handshake names another version counts as not
// running: every message that may launch it starts it and gives up after the
// first probe, the first poll of ensureKUVProcessReady and its 24 polls.
TEST_F(HostLaunchGivesUp, WrongAppVersionAfter24Polls) {
  HostInstall install(root(), home());
  auto options = HostInstall::simOptions();
  options.appVersion = "2.0";
  auto sim = tools::BridgeSim::start(options);
  ASSERT_TRUE(sim);
  auto host = install.startHost();
  const std::string notReady = "KUV started but its internal browser service did not become ready.";
  struct Row {
    json message;
    json expected;
  };
  const std::vector<Row> rows = {
      {{{"action", "wake"}}, {{"ok", false}, {"nativeFallback", false}, {"error", notReady}}},
      {{{"action", "bridge-session"}, {"allowLaunch", true}}, {{"ok", false}, {"error", notReady}}},
      {{{"action", "legacy-api"}, {"path", "downloads"}},
       {{"ok", false}, {"notRunning", true}, {"error", "KUV is not running."}}},
  };
  for (const auto& row : rows) {
    sim->clearRequests();
    std::filesystem::remove(install.openerRecord());
    json expected = row.expected;
    expected["helperVersion"] = "2.1";
    expected["protocolVersion"] = "kuv-prepared-job-v1";
    EXPECT_EQ(exchange(*host, row.message), expected) << row.message.dump();
    EXPECT_EQ(sim->countRequests(BridgeSide::Public, "/v1/hello"), 1u + 1u + 24u)
        << row.message.dump();
    EXPECT_EQ(install.openerArguments(), std::vector<std::string>{install.bundle().string()});
    EXPECT_EQ(sim->countRequests(BridgeSide::Private, "/downloads"), 0u);
  }
}

// Without a known bundle the opener is asked for the bundle identifier. (The
// launch then cannot succeed here: the capability lives in the bundle.)
TEST_F(HostLaunchGivesUp, OpenerArgumentsByIdentifier) {
  HostInstall install(root(), home());
  install.setAppPath((root() / "Missing.app").string());
  struct Row {
    std::string settings;
    std::vector<std::string> expected;
  };
  const std::vector<Row> rows = {
      {R"({"bringToFrontOnBrowserDownload": true})", {"-b", "com.tamsory.kuv"}},
      {R"({"bringToFrontOnBrowserDownload": false})", {"-g", "-b", "com.tamsory.kuv"}},
  };
  auto host = install.startHost();
  for (const auto& row : rows) {
    install.setSettings(row.settings);
    std::filesystem::remove(install.openerRecord());
    EXPECT_EQ(exchange(*host, {{"action", "wake"}})["ok"], false);
    EXPECT_EQ(install.openerArguments(), row.expected) << row.settings;
  }
}

}  // namespace
}  // namespace kuv::host
