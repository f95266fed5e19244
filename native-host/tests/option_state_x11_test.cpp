// "option-state-v20" answered by the real host from a real X server's keys.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/sandbox.hpp"
#include "support/subprocess.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class OptionStateOnX11 : public kuv::test::Sandbox {
 protected:
  // Starts a fresh host for each question. A failed write, a bad exit or an odd reply gives
  // nullopt, so a broken host cannot pass for one that answered false.
  static std::optional<bool> optionPressed(const std::string& display) {
    kuv::test::SpawnOptions options;
    options.program = kuv::test::binaryPath("kuv-native-host").string();
    options.env = {{"DISPLAY", display}};
    auto host = kuv::test::Subprocess::spawn(options);
    if (!host->writeStdin(kuv::test::frame(R"({"action":"option-state-v20"})"))) {
      return std::nullopt;
    }
    host->closeStdin();
    const std::string out = host->readAllStdout(30s);
    if (host->wait(30s) != std::optional<int>(0) || out.size() < 4) {
      return std::nullopt;
    }
    // The first four bytes are the length prefix of the native messaging frame; the JSON starts
    // after them.
    const json reply = json::parse(out.substr(4));
    if (reply.size() != 3 || reply["ok"] != true || !reply["optionPressed"].is_boolean()) {
      return std::nullopt;
    }
    return reply["optionPressed"].get<bool>();
  }
};

TEST_F(OptionStateOnX11, CountsOptionOnlyWhenHeldAlone) {
  auto server = kuv::test::XvfbServer::start();
  ASSERT_NE(server, nullptr) << kuv::test::kXvfbMissing;
  // Keys stay down from one step to the next, so each expected value depends on the steps before
  // it: releasing shift gives true because alt is still held.
  const std::vector<std::pair<std::vector<std::string>, bool>> steps = {
      {{"keyup", "alt"}, false},     {{"keydown", "alt"}, true},
      {{"keydown", "shift"}, false}, {{"keyup", "shift"}, true},
      {{"keydown", "ctrl"}, false},  {{"keyup", "ctrl"}, true},
      {{"keydown", "super"}, false}, {{"keyup", "super", "alt"}, false},
  };
  for (const auto& [args, pressed] : steps) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    ASSERT_TRUE(server->xdotool(args));
    EXPECT_EQ(optionPressed(server->display()), std::optional<bool>(pressed));
  }
  // A server that has stopped answering still gets a reply from the host.
  ASSERT_TRUE(server->xdotool({"keydown", "alt"}));
  // Alt is held at this point, so the false below can only come from the missing answer, not from
  // the state of the keys.
  server->freeze();
  EXPECT_EQ(optionPressed(server->display()), std::optional<bool>(false));
  server->thaw();
}

}  // namespace
