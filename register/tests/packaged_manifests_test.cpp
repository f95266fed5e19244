// The manifests the Debian package ships: written by kuv-package-manifests
// from kuv-register's own defaults, and never overwritten by
// `kuv-register --system` (dpkg would then ask about a changed configuration
// file at every upgrade).

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/sandbox.hpp"
#include "support/subprocess.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kOrigin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
// No account has this uid: a user who is not root and owns nothing but the test's HOME.
constexpr uid_t kUser = 61717;

class PackagedManifests : public kuv::test::Sandbox {
 protected:
  [[nodiscard]] fs::path staging() const { return root() / "staging"; }
  [[nodiscard]] fs::path conffiles() const { return root() / "conffiles"; }

  [[nodiscard]] kuv::test::Completed generate(const fs::path& hostDirectory,
                                              const std::vector<std::string>& options = {}) const {
    kuv::test::SpawnOptions spawn;
    spawn.program = kuv::test::binaryPath("kuv-package-manifests").string();
    spawn.args = {staging().string(), conffiles().string(), hostDirectory.string()};
    spawn.args.insert(spawn.args.end(), options.begin(), options.end());
    return kuv::test::runToExit(spawn, 30s);
  }

  [[nodiscard]] std::set<std::string> stagedFiles() const {
    std::set<std::string> files;
    if (!fs::exists(staging())) {
      return files;
    }
    for (const auto& entry : fs::recursive_directory_iterator(staging())) {
      if (!entry.is_directory()) {
        files.insert("/" + fs::relative(entry.path(), staging()).string());
      }
    }
    return files;
  }

  [[nodiscard]] json staged(const std::string& file) const {
    return json::parse(readFile(staging() / fs::path(file).relative_path()));
  }
};

TEST_F(PackagedManifests, EveryBrowserGetsBothHostsWithKuvRegistersDefaults) {
  const auto r = generate("/usr/lib/kuv-helpers");
  ASSERT_EQ(r.status, 0) << r.err;

  std::set<std::string> expected;
  std::set<std::string> expectedConffiles;
  // Not /etc/opt/chrome, /etc/opt/edge, /etc/opt/vivaldi: /etc/opt is not a
  // Debian package's to write.
  for (const char* folder : {"/etc/chromium", "/etc/brave", "/usr/lib/mozilla"}) {
    for (const char* name : {"com.tamsory.kuv.native", "com.tamsory.kuv.extension"}) {
      const auto file = std::string(folder) + "/native-messaging-hosts/" + name + ".json";
      expected.insert(file);
      if (file.starts_with("/etc/")) {
        expectedConffiles.insert(file);
      }
    }
  }
  EXPECT_EQ(stagedFiles(), expected);
  std::set<std::string> listed;
  std::istringstream lines(readFile(conffiles()));
  for (std::string line; std::getline(lines, line);) {
    listed.insert(line);
  }
  EXPECT_EQ(listed, expectedConffiles) << "everything under /etc, nothing under /usr";

  // The same names, origins and add-on IDs kuv-register writes for a user who
  // names none, in a description of the package's own.
  fs::create_directories(home() / ".config/chromium");
  fs::create_directories(home() / ".mozilla");
  // As the user who owns HOME, not as root: root registers only with --system.
  fs::permissions(root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  for (const auto& entry : fs::recursive_directory_iterator(home())) {
    ASSERT_EQ(::lchown(entry.path().c_str(), kUser, kUser), 0) << entry.path();
  }
  ASSERT_EQ(::chown(home().c_str(), kUser, kUser), 0);
  kuv::test::SpawnOptions spawn;
  spawn.program = "/usr/bin/setpriv";
  spawn.args = {"--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kUser),
                "--clear-groups", "--", kuv::test::binaryPath("kuv-register").string()};
  spawn.env = {{"HOME", home().string()}};
  spawn.unsetEnv = {"XDG_CONFIG_HOME"};
  const auto registered = kuv::test::runToExit(spawn, 30s);
  ASSERT_EQ(registered.status, 0) << registered.err;
  for (const auto& [userFile, packagedFile, program] : {
           std::tuple{".config/chromium/NativeMessagingHosts/com.tamsory.kuv.native.json",
                      "/etc/chromium/native-messaging-hosts/com.tamsory.kuv.native.json",
                      "kuv-native-host"},
           std::tuple{".mozilla/native-messaging-hosts/com.tamsory.kuv.extension.json",
                      "/usr/lib/mozilla/native-messaging-hosts/com.tamsory.kuv.extension.json",
                      "kuv-extension-host"},
       }) {
    auto user = json::parse(readFile(home() / userFile));
    auto packaged = staged(packagedFile);
    EXPECT_EQ(packaged["path"], std::string("/usr/lib/kuv-helpers/") + program);
    EXPECT_NE(packaged["description"], user["description"]) << packagedFile;
    for (auto* manifest : {&user, &packaged}) {
      manifest->erase("path");
      manifest->erase("description");
    }
    EXPECT_EQ(packaged, user) << packagedFile;
  }
}

TEST_F(PackagedManifests, SettingsComeThroughKuvRegistersChecks) {
  const auto r = generate("/opt/kuv/lib",
                          {"--origin", std::string(kOrigin), "--firefox-id", "kuv-test@example.org",
                           "--native-host-name", "org.example.native"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto brave = staged("/etc/brave/native-messaging-hosts/org.example.native.json");
  EXPECT_EQ(brave["allowed_origins"], json({kOrigin}));
  EXPECT_EQ(brave["path"], "/opt/kuv/lib/kuv-native-host");
  EXPECT_EQ(
      staged(
          "/usr/lib/mozilla/native-messaging-hosts/org.example.native.json")["allowed_extensions"],
      json({"kuv-test@example.org"}));
  EXPECT_TRUE(
      fs::exists(staging() / "etc/brave/native-messaging-hosts/com.tamsory.kuv.extension.json"));

  // A second run with other names leaves no manifest of the old ones behind.
  ASSERT_EQ(generate("/opt/kuv/lib").status, 0);
  EXPECT_FALSE(fs::exists(staging() / "etc/brave/native-messaging-hosts/org.example.native.json"));
  EXPECT_EQ(stagedFiles().size(), 6U);

  struct Bad {
    std::vector<std::string> options;
    std::string_view complaint;
  };
  for (const auto& [options, complaint] : {
           Bad{{"--origin", "chrome-extension://short/"}, "not an extension origin"},
           Bad{{"--native-host-name", "Bad Name"}, "not a host name"},
           Bad{{"--system"}, "only --origin, --firefox-id and the host names"},
           Bad{{"--flatpak"}, "only --origin, --firefox-id and the host names"},
           Bad{{"--browser", "chromium"}, "only --origin, --firefox-id and the host names"},
       }) {
    fs::remove_all(staging());
    const auto bad = generate("/opt/kuv/lib", options);
    EXPECT_EQ(bad.status, 1) << options.front();
    EXPECT_NE(bad.err.find(complaint), std::string::npos) << bad.err;
    EXPECT_TRUE(stagedFiles().empty()) << options.front();
  }
  EXPECT_NE(generate("lib/kuv-helpers").status, 0) << "a relative host folder";
}

// kuv-register --system on a machine where the package's manifests are in
// place: the system folders of the two browsers Debian ships, each an empty
// tmpfs in a mount namespace of the test's own, get the package's manifests
// (naming the hosts of this build, as the installed package's name its own);
// every file the package shipped must stay as it was, byte for byte.
TEST_F(PackagedManifests, KuvRegisterNeverWritesOverThePackagesManifests) {
  for (const char* folder : {"/etc/chromium", "/usr/lib/mozilla"}) {
    ASSERT_TRUE(fs::is_directory(folder)) << folder << ": the install script installs the browser";
  }
  ASSERT_EQ(generate(kuv::test::binaryPath("kuv-native-host").parent_path()).status, 0);
  const auto program = kuv::test::binaryPath("kuv-register").string();
  auto options = kuv::test::privateMountsScript(
      "set -u\n"
      "mount -t tmpfs tmpfs /etc/chromium && mount -t tmpfs tmpfs /usr/lib/mozilla || exit 9\n"
      "cp -a \"$1/etc/chromium/.\" /etc/chromium/ && cp -a \"$1/usr/lib/mozilla/.\" "
      "/usr/lib/mozilla/ || exit 9\n"
      "sums() { cat /etc/chromium/native-messaging-hosts/com.tamsory.* "
      "/usr/lib/mozilla/native-messaging-hosts/com.tamsory.* | md5sum; }\n"
      "before=$(sums)\n"
      "step() { echo \"== $*\"; \"$0\" --system --browser chromium --browser firefox \"$@\" 2>&1;"
      " echo \"status $?\"; [ \"$(sums)\" = \"$before\" ] && echo same || echo CHANGED; }\n"
      "step\n"
      "step --origin chrome-extension://abcdefghijklmnopabcdefghijklmnop/\n"
      "step --uninstall\n"
      "step --native-host-name org.example.native\n"
      "ls /etc/chromium/native-messaging-hosts\n",
      {program, staging().string()});
  options.env = {{"HOME", home().string()}};
  const auto r = kuv::test::runToExit(options, 60s);
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  struct Step {
    std::string_view options;  // as the script echoes them after "== "
    std::vector<std::string_view> says;
    std::string_view ends;  // kuv-register's status, and whether the package's files changed
  };
  for (const auto& [stepOptions, says, ends] : {
           // The same registration as the package's: nothing to write, and done.
           Step{"",
                {"chromium: com.tamsory.kuv.native is registered by the kuv-browser-helpers "
                 "package in "
                 "/etc/chromium/native-messaging-hosts/com.tamsory.kuv.native.json",
                 "firefox: com.tamsory.kuv.extension is registered by the kuv-browser-helpers "
                 "package"},
                "status 0\nsame\n"},
           // Another origin under the package's names: refused, and said how to do it.
           Step{"--origin chrome-extension://abcdefghijklmnopabcdefghijklmnop/",
                {"left /etc/chromium/native-messaging-hosts/com.tamsory.kuv.native.json alone: "
                 "the kuv-browser-helpers package installed it"},
                "status 1\nsame\n"},
           // --uninstall takes them for someone else's.
           Step{"--uninstall", {"not written by kuv-register"}, "status 0\nsame\n"},
           // Other names are kuv-register's own files beside the package's.
           Step{"--native-host-name org.example.native",
                {"chromium: registered org.example.native in"},
                "status 0\nsame\n"},
       }) {
    const auto start = r.out.find("== " + std::string(stepOptions) + "\n");
    ASSERT_NE(start, std::string::npos) << stepOptions << "\n" << r.out;
    const auto end = r.out.find("\n== ", start + 1);
    const auto output =
        r.out.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
    for (const auto& text : says) {
      EXPECT_NE(output.find(text), std::string::npos) << text << "\n" << output;
    }
    EXPECT_NE(output.find(ends), std::string::npos) << output;
  }
  EXPECT_TRUE(
      r.out.ends_with("com.tamsory.kuv.extension.json\ncom.tamsory.kuv.native.json\n"
                      "org.example.native.json\n"))
      << r.out;
}

}  // namespace
