// `cmake --install` of this build into a private prefix: the layout browsers
// and the desktop application rely on, and the installed programs finding
// their partners from there.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/sandbox.hpp"
#include "support/subprocess.hpp"
#include "support/this_build.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// No account has this uid: a user who is not root and owns nothing but the test's HOME.
constexpr uid_t kUser = 61717;

class Install : public kuv::test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    prefix_ = root() / "usr";
    kuv::test::SpawnOptions options;
    options.program = KUV_CMAKE_COMMAND;
    options.args = {"--install", kuv::test::buildPath().string(), "--prefix", prefix_.string()};
    const auto installed = kuv::test::runToExit(options, 120s);
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  }

  [[nodiscard]] const fs::path& prefix() const { return prefix_; }

  // The installed kuv-register for Chromium, run as a user who is not root,
  // who owns HOME and may read the installed files.
  [[nodiscard]] kuv::test::Completed registerAsUser(const std::vector<std::string>& arguments) {
    fs::permissions(root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    for (const auto& entry : fs::recursive_directory_iterator(home())) {
      if (::lchown(entry.path().c_str(), kUser, kUser) != 0) {
        ADD_FAILURE() << "cannot hand " << entry.path() << " to the test user";
      }
    }
    if (::chown(home().c_str(), kUser, kUser) != 0) {
      ADD_FAILURE() << "cannot hand " << home() << " to the test user";
    }
    kuv::test::SpawnOptions registration;
    registration.program = (prefix() / "bin/kuv-register").string();
    registration.args = {"--browser", "chromium"};
    registration.args.insert(registration.args.end(), arguments.begin(), arguments.end());
    registration.env = {{"HOME", home().string()}};
    registration.unsetEnv = {"XDG_CONFIG_HOME", "XDG_DATA_HOME"};
    return kuv::test::runToExit(kuv::test::asUser(registration, kUser), 30s);
  }

  static std::optional<json> readReply(kuv::test::Subprocess& host) {
    const auto body = kuv::test::readFrame(host, 20s);
    return body ? std::optional<json>(json::parse(*body)) : std::nullopt;
  }

 private:
  fs::path prefix_;
};

bool isExecutable(const fs::path& path) {
  return fs::is_regular_file(path) && ::access(path.c_str(), X_OK) == 0;
}

TEST_F(Install, KeepsPartnersTogetherAndPublishesOnlyTheCommands) {
  const auto helpers = prefix() / "lib/kuv-helpers";
  for (const char* program :
       {"kuv-native-host", "kuv-native-host-bridge", "kuv-open", "kuv-extension-host",
        "kuv-extension-host-net", "kuv-torrent", "kuv-torrent-engine"}) {
    EXPECT_TRUE(isExecutable(helpers / program)) << program;
  }
  EXPECT_TRUE(isExecutable(prefix() / "bin/kuv-register"));
  ASSERT_TRUE(fs::is_symlink(prefix() / "bin/kuv-torrent"));
  EXPECT_EQ(fs::read_symlink(prefix() / "bin/kuv-torrent"), "../lib/kuv-helpers/kuv-torrent");
  std::size_t published = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(prefix() / "bin")) {
    ++published;
  }
  EXPECT_EQ(published, 2U) << "only kuv-register and kuv-torrent are commands";

  // Through the link, the helper still finds its engine beside the real file.
  kuv::test::SpawnOptions torrent;
  torrent.program = (prefix() / "bin/kuv-torrent").string();
  torrent.args = {"-capabilities"};
  const auto capabilities = kuv::test::runToExit(torrent, 30s);
  EXPECT_EQ(capabilities.status, 0) << capabilities.err;
  EXPECT_TRUE(capabilities.out.starts_with(R"({"type":"capabilities")")) << capabilities.out;
}

TEST_F(Install, RegisteredHostStartsAsABrowserStartsItAndReachesItsBridgeHalf) {
  fs::create_directories(home() / ".config/chromium");
  const auto registered = registerAsUser({});
  ASSERT_EQ(registered.status, 0) << registered.err;

  const auto manifest = json::parse(
      readFile(home() / ".config/chromium/NativeMessagingHosts/com.tamsory.kuv.native.json"));
  const auto hostPath = manifest.at("path").get<std::string>();
  // The user's own link to the installed host: it reads the user's app-path.txt.
  EXPECT_EQ(hostPath, (home() / ".local/share/kuv-helpers/kuv-native-host").string());
  EXPECT_EQ(fs::read_symlink(hostPath), prefix() / "lib/kuv-helpers/kuv-native-host");

  kuv::test::SpawnOptions browser;
  browser.program = hostPath;
  browser.args = {"chrome-extension://noafpmgiiljgembdnbafhgipolaifbch/"};
  browser.env = {{"HOME", home().string()}};
  browser.unsetEnv = {"DISPLAY"};
  auto host = kuv::test::Subprocess::spawn(browser);
  ASSERT_TRUE(host);
  // A hello from another version is answered by the bridge half without any
  // service running: "not responding" would mean the half was not found.
  ASSERT_TRUE(host->writeStdin(kuv::test::frame(R"({"type":"hello","extensionVersion":"9.9"})") +
                               kuv::test::frame(R"({"action":"option-state-v20"})")));
  EXPECT_EQ(readReply(*host), json({{"ok", false},
                                    {"error", "KUV Companion and native host versions must match."},
                                    {"helperVersion", ""}}));
  EXPECT_EQ(readReply(*host),
            json({{"ok", true}, {"optionPressed", false}, {"helperVersion", ""}}));
  host->closeStdin();
  EXPECT_EQ(host->wait(20s), 0);
}

// The package ships no bootstrap capability beside the hosts: a user's folder
// links only to what is there, and a link an earlier registration made to a
// file that has gone goes too.
TEST_F(Install, TheUsersFolderLinksOnlyToFilesTheInstallationHas) {
  fs::create_directories(home() / ".config/chromium");
  writeFile(root() / "KUV.app/Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>CFBundleShortVersionString</key><string>2.1</string></dict></plist>\n");
  const fs::path helpers = prefix() / "lib/kuv-helpers";
  const fs::path folder = home() / ".local/share/kuv-helpers";
  const auto registerWith = [&](const std::vector<std::string>& arguments) {
    const auto registered = registerAsUser(arguments);
    EXPECT_EQ(registered.status, 0) << registered.out << registered.err;
  };
  const auto danglingLinks = [&] {
    std::vector<std::string> dangling;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.is_symlink() && !fs::exists(entry.path())) {
        dangling.push_back(entry.path().filename().string() + " -> " +
                           fs::read_symlink(entry.path()).string());
      }
    }
    return dangling;
  };

  // A link an older registration made while the file was there.
  fs::create_directories(folder);
  fs::create_symlink(helpers / "kuv-bootstrap-capability.txt",
                     folder / "kuv-bootstrap-capability.txt");
  registerWith({"--app", (root() / "KUV.app").string()});
  EXPECT_EQ(danglingLinks(), std::vector<std::string>{});
  EXPECT_FALSE(fs::is_symlink(folder / "kuv-bootstrap-capability.txt"));
  EXPECT_TRUE(fs::is_regular_file(folder / "app-path.txt"));

  fs::remove(folder / "app-path.txt");
  registerWith({});
  EXPECT_EQ(danglingLinks(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "app-path.txt")));

  // Once the installation has a capability beside the hosts, the next
  // registration links it. An application path there (where an older
  // `--system --app` wrote it) gets no link, and an older link to it goes:
  // the hosts read the administrator's from /etc/kuv-helpers themselves.
  writeFile(helpers / "app-path.txt", (root() / "KUV.app").string() + "\n");
  writeFile(helpers / "kuv-bootstrap-capability.txt", std::string(64, 'a') + "\n");
  fs::create_symlink(helpers / "app-path.txt", folder / "app-path.txt");
  registerWith({});
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "app-path.txt")));
  EXPECT_EQ(fs::read_symlink(folder / "kuv-bootstrap-capability.txt"),
            helpers / "kuv-bootstrap-capability.txt");
}

}  // namespace
