// A new Firefox user who is not root: a HOME with nothing in it, Firefox
// makes its profile (in the newer layout, without ~/.mozilla), kuv-register
// registers the hosts for that user, and the extension reaches both of them
// in the real browser.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "browser/browser_run.hpp"
#include "support/sandbox.hpp"
#include "support/subprocess.hpp"

namespace kuv::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// No account has this uid: a user who owns nothing but the test's HOME.
constexpr uid_t kUser = 61718;

class FreshFirefox : public Sandbox {};

TEST_F(FreshFirefox, RegisteringAfterFirefoxMadeItsProfileReachesBothHosts) {
  ASSERT_TRUE(fs::is_empty(home()));
  fs::permissions(root(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  ASSERT_EQ(::chown(home().c_str(), kUser, kUser), 0);
  SpawnOptions create;
  create.program = "/usr/bin/setpriv";
  create.args = {"--reuid=" + std::to_string(kUser),
                 "--regid=" + std::to_string(kUser),
                 "--clear-groups",
                 "--",
                 "/usr/bin/firefox-esr",
                 "--headless",
                 "-CreateProfile",
                 "kuv"};
  create.env = {{"HOME", home().string()}};
  create.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME", "XDG_DATA_HOME"};
  const auto created = runToExit(create, std::chrono::seconds(120));
  ASSERT_EQ(created.status, 0) << created.out << created.err;
  fs::path profile;
  for (const auto& entry : fs::directory_iterator(home() / ".config/mozilla/firefox")) {
    if (entry.is_directory() && entry.path().extension() == ".kuv") {
      profile = entry.path();
    }
  }
  ASSERT_FALSE(profile.empty()) << "Firefox made no profile in ~/.config/mozilla/firefox";
  ASSERT_FALSE(fs::exists(home() / ".mozilla")) << "this Firefox still uses the older layout";

  BrowserRun run(Browser::firefox, root(), home());
  run.useFirefoxProfile(profile);
  run.runAs(kUser);
  ASSERT_EQ(run.startBridge(), "");
  // Only the profile Firefox made shows that it is there: no program on PATH.
  ASSERT_EQ(run.installHosts({{"PATH", (root() / "no-programs").string()}}), "");
  const auto manifest =
      json::parse(readFile(home() / ".mozilla/native-messaging-hosts/com.tamsory.kuv.native.json"));
  EXPECT_EQ(manifest["path"], (home() / ".local/share/kuv-helpers/kuv-native-host").string());
  struct stat info {};
  ASSERT_EQ(::stat((home() / ".mozilla/native-messaging-hosts").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, kUser);

  const std::vector<Step> steps = {
      {"hello", kNativeHostName, true, {{"type", "hello"}, {"extensionVersion", "2.1"}}},
      {"option state", kNativeHostName, false, {{"action", "option-state-v20"}}},
      {"zip begin",
       kExtensionHostName,
       true,
       {{"action", "kuv-safari-zip-begin"}, {"transferId", "fresh-1"}}},
      {"zip abort",
       kExtensionHostName,
       true,
       {{"action", "kuv-safari-zip-abort"}, {"transferId", "fresh-1"}}},
  };
  ASSERT_EQ(run.launch(steps), "");
  const std::string finished = run.waitUntilDone(std::chrono::seconds(180));
  EXPECT_EQ(run.close(), "");
  ASSERT_EQ(finished, "") << run.browserLogTail();

  const auto reports = run.steps();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(reports.contains(step.name)) << "no report";
    ASSERT_TRUE(reports.at(step.name).contains("reply")) << reports.at(step.name).dump();
  }
  // The application's version: the host read the app-path.txt in the user's folder.
  auto hello = reports.at("hello")["reply"];
  EXPECT_TRUE(hello.contains("sessionToken")) << hello.dump();
  hello.erase("sessionToken");
  EXPECT_EQ(hello, json({{"ok", true},
                         {"protocolVersion", "kuv-prepared-job-v1"},
                         {"appVersion", "2.1"},
                         {"helperVersion", "2.1"}}));
  EXPECT_EQ(reports.at("option state")["reply"],
            json({{"ok", true}, {"optionPressed", false}, {"helperVersion", "2.1"}}));
  EXPECT_EQ(reports.at("zip begin")["reply"], json({{"ok", true}}));
  EXPECT_EQ(reports.at("zip abort")["reply"], json({{"ok", true}}));
}

}  // namespace
}  // namespace kuv::test
