// kuv-register run as a user runs it: real folders in a private HOME, the
// manifests read back as a browser reads them.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/sandbox.hpp"
#include "support/subprocess.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kOrigin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
constexpr std::string_view kFirefoxId = "kuv-test@example.org";

class Register : public kuv::test::Sandbox {
 protected:
  [[nodiscard]] fs::path chromiumFolder() const {
    return home() / ".config/chromium/NativeMessagingHosts";
  }
  [[nodiscard]] fs::path firefoxFolder() const {
    return home() / ".mozilla/native-messaging-hosts";
  }

  kuv::test::Completed run(const std::vector<std::string>& args,
                           const fs::path& program = kuv::test::binaryPath("kuv-register"),
                           std::map<std::string, std::string> env = {}) const {
    kuv::test::SpawnOptions options;
    options.program = program.string();
    options.args = args;
    env.emplace("HOME", home().string());
    options.env = std::move(env);
    options.unsetEnv = {"XDG_CONFIG_HOME"};
    return kuv::test::runToExit(options, 30s);
  }

  void installBrowsers() const {
    fs::create_directories(home() / ".config/chromium");
    fs::create_directories(home() / ".mozilla");
  }

  // An installed layout with only the native host in it:
  // <root>/usr/bin/kuv-register and <root>/usr/lib/kuv-helpers/kuv-native-host.
  [[nodiscard]] fs::path installedRegister() const {
    const auto prefix = root() / "usr";
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "lib/kuv-helpers");
    fs::copy_file(kuv::test::binaryPath("kuv-register"), prefix / "bin/kuv-register");
    fs::copy_file(kuv::test::binaryPath("kuv-native-host"),
                  prefix / "lib/kuv-helpers/kuv-native-host");
    return prefix / "bin/kuv-register";
  }

  static json readJson(const fs::path& file) { return json::parse(readFile(file)); }
};

TEST_F(Register, WritesBothManifestFormatsForInstalledBrowsersAndSkipsTheOthers) {
  installBrowsers();
  const auto r = run({"--origin", std::string(kOrigin), "--firefox-id", std::string(kFirefoxId)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  const auto host = kuv::test::binaryPath("kuv-native-host");
  const auto chromium = readJson(chromiumFolder() / "com.tamsory.kuv.native.json");
  EXPECT_EQ(chromium, json({{"name", "com.tamsory.kuv.native"},
                            {"description", "KUV browser helper"},
                            {"path", host.string()},
                            {"type", "stdio"},
                            {"allowed_origins", {kOrigin}}}));
  const auto firefox = readJson(firefoxFolder() / "com.tamsory.kuv.native.json");
  EXPECT_EQ(firefox["allowed_extensions"], json({kFirefoxId}));
  EXPECT_FALSE(firefox.contains("allowed_origins"));
  EXPECT_EQ(firefox["path"], host.string());

  const auto extension = readJson(chromiumFolder() / "com.tamsory.kuv.extension.json");
  EXPECT_EQ(extension["path"], kuv::test::binaryPath("kuv-extension-host").string());
  EXPECT_TRUE(fs::exists(firefoxFolder() / "com.tamsory.kuv.extension.json"));

  struct stat info {};
  ASSERT_EQ(::stat((chromiumFolder() / "com.tamsory.kuv.native.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777U, 0644U);
  // Only the two manifests: no temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(chromiumFolder()), fs::directory_iterator()), 2);

  for (const char* absent :
       {"google-chrome", "BraveSoftware/Brave-Browser", "microsoft-edge", "vivaldi"}) {
    EXPECT_FALSE(fs::exists(home() / ".config" / absent)) << absent;
  }
  EXPECT_NE(
      r.out.find("brave: skipped: " + (home() / ".config/BraveSoftware/Brave-Browser").string() +
                 " does not exist"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("chromium: registered com.tamsory.kuv.native in"), std::string::npos);
}

TEST_F(Register, NamesAndBrowsersAreSettingsAndTheConfigFolderFollowsXdg) {
  const auto config = root() / "config";
  fs::create_directories(config / "chromium");
  fs::create_directories(home() / ".mozilla");
  const auto r = run({"--browser", "chromium", "--native-host-name", "org.example.native",
                      "--extension-host-name=org.example.ext", "--origin", std::string(kOrigin)},
                     kuv::test::binaryPath("kuv-register"), {{"XDG_CONFIG_HOME", config.string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto folder = config / "chromium/NativeMessagingHosts";
  EXPECT_EQ(readJson(folder / "org.example.native.json")["name"], "org.example.native");
  EXPECT_EQ(readJson(folder / "org.example.ext.json")["name"], "org.example.ext");
  EXPECT_FALSE(fs::exists(home() / ".config"));
  EXPECT_FALSE(fs::exists(firefoxFolder())) << "Firefox was not chosen";
}

TEST_F(Register, InstalledLayoutWritesAppPathBesideTheHostAndNeverNamesAMissingHost) {
  installBrowsers();
  const auto program = installedRegister();
  const auto app = root() / "Applications/KUV.app";
  fs::create_directories(app);
  const auto r = run({"--browser", "chromium", "--app", app.string()}, program);
  ASSERT_EQ(r.status, 0) << r.err;

  const auto hosts = root() / "usr/lib/kuv-helpers";
  EXPECT_EQ(readFile(hosts / "app-path.txt"), fs::canonical(app).string() + "\n");
  EXPECT_EQ(readJson(chromiumFolder() / "com.tamsory.kuv.native.json")["path"],
            (hosts / "kuv-native-host").string());
  // kuv-extension-host is not installed in this layout: no manifest may point at it.
  EXPECT_FALSE(fs::exists(chromiumFolder() / "com.tamsory.kuv.extension.json"));
  EXPECT_NE(r.out.find("skipped com.tamsory.kuv.extension: " +
                       (hosts / "kuv-extension-host").string() + " does not exist"),
            std::string::npos)
      << r.out;
}

TEST_F(Register, ListShowsWhereEachHostIsRegisteredAndWhetherItStillExists) {
  installBrowsers();
  const auto program = installedRegister();
  ASSERT_EQ(run({}, program).status, 0);
  const auto host = root() / "usr/lib/kuv-helpers/kuv-native-host";

  auto listed = run({"--list"}, program);
  ASSERT_EQ(listed.status, 0) << listed.err;
  const auto line = "chromium: com.tamsory.kuv.native: " +
                    (chromiumFolder() / "com.tamsory.kuv.native.json").string() + " -> " +
                    host.string();
  EXPECT_NE(listed.out.find(line + " (exists)"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("firefox: com.tamsory.kuv.extension: not registered"),
            std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find("edge: skipped"), std::string::npos) << listed.out;

  fs::remove(host);
  listed = run({"--list"}, kuv::test::binaryPath("kuv-register"));
  EXPECT_NE(listed.out.find(line + " (missing)"), std::string::npos) << listed.out;
}

TEST_F(Register, UninstallRemovesOnlyWhatItWrote) {
  installBrowsers();
  ASSERT_EQ(run({}).status, 0);
  // Another program's manifest under our extension-host name, and an unrelated one.
  const auto foreign = firefoxFolder() / "com.tamsory.kuv.extension.json";
  const std::string foreignText =
      R"({"name":"com.tamsory.kuv.extension","description":"someone else","path":"/opt/other/host","type":"stdio","allowed_extensions":["x@y"]})";
  fs::remove(foreign);
  writeFile(foreign, foreignText);
  writeFile(chromiumFolder() / "org.other.json", "{}");

  const auto r = run({"--uninstall"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(chromiumFolder() / "com.tamsory.kuv.native.json"));
  EXPECT_FALSE(fs::exists(chromiumFolder() / "com.tamsory.kuv.extension.json"));
  EXPECT_FALSE(fs::exists(firefoxFolder() / "com.tamsory.kuv.native.json"));
  EXPECT_EQ(readFile(foreign), foreignText);
  EXPECT_TRUE(fs::exists(chromiumFolder() / "org.other.json"));
  EXPECT_NE(r.out.find("left " + foreign.string() + " alone: not written by kuv-register"),
            std::string::npos)
      << r.out;

  // A second run finds nothing of its own left.
  EXPECT_NE(run({"--uninstall"}).out.find("chromium: com.tamsory.kuv.native is not registered"),
            std::string::npos);
}

// A browser refuses a manifest with a raw NUL in it, whatever comes before:
// such a file is not one that kuv-register wrote, so it stays.
TEST_F(Register, UninstallLeavesAManifestWithANulAlone) {
  installBrowsers();
  ASSERT_EQ(run({"--browser", "chromium"}).status, 0);
  const auto file = chromiumFolder() / "com.tamsory.kuv.native.json";
  const std::string spoiled = readFile(file) + std::string(1, '\0') + "garbage";
  fs::remove(file);
  writeFile(file, spoiled);

  const auto r = run({"--uninstall", "--browser", "chromium"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(fs::exists(file)) << r.out;
  EXPECT_EQ(readFile(file), spoiled);
}

TEST_F(Register, ReplacingAManifestNeverWritesThroughAPlantedLink) {
  installBrowsers();
  fs::create_directories(chromiumFolder());
  const auto target = root() / "precious.txt";
  writeFile(target, "keep me");
  fs::create_symlink(target, chromiumFolder() / "com.tamsory.kuv.native.json");

  ASSERT_EQ(run({"--browser", "chromium"}).status, 0);
  EXPECT_EQ(readFile(target), "keep me");
  EXPECT_FALSE(fs::is_symlink(chromiumFolder() / "com.tamsory.kuv.native.json"));
  EXPECT_EQ(readJson(chromiumFolder() / "com.tamsory.kuv.native.json")["type"], "stdio");
}

TEST_F(Register, BadCommandLinesExitWithStatus2AndWriteNothing) {
  installBrowsers();
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--browser", "safari"}, "unknown browser \"safari\""},
      {{"--origin", "chrome-extension://abc/"}, "not an extension origin"},
      {{"--origin", "chrome-extension://ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP/"},
       "not an extension origin"},
      {{"--origin", "chrome-extension://abcdefghijklmnopabcdefghijklmnoq/"},
       "not an extension origin"},
      {{"--origin", "chrome-extension://abcdefghijklmnopabcdefghijklmnop"},
       "not an extension origin"},
      {{"--origin", "https://abcdefghijklmnopabcdefghijklmnop/"}, "not an extension origin"},
      {{"--firefox-id", "no spaces@example.org"}, "not a Firefox add-on ID"},
      {{"--native-host-name", "Com.Example"}, "not a host name"},
      {{"--native-host-name", "a..b"}, "not a host name"},
      {{"--extension-host-name", "com.tamsory.kuv.native"}, "need different names"},
      {{"--app", "/nonexistent/KUV.app"}, "the application path does not exist"},
      {{"--app"}, "--app needs a value"},
      {{"--list", "--uninstall"}, "cannot be combined"},
      {{"--system=yes"}, "--system takes no value"},
      {{"install"}, "unknown argument \"install\""},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_TRUE(r.err.starts_with("kuv-register: ")) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage: kuv-register"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(chromiumFolder()));
  EXPECT_FALSE(fs::exists(firefoxFolder()));

  const auto help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--uninstall"), std::string::npos);
}

// The system-wide folders of the two browsers Debian ships, each replaced by
// an empty tmpfs in a mount namespace of the test's own, so the machine's
// /etc and /usr stay untouched.
TEST_F(Register, SystemScopeWritesTheSystemFoldersAndLeavesTheUsersAlone) {
  installBrowsers();
  for (const char* folder : {"/etc/chromium", "/usr/lib/mozilla"}) {
    ASSERT_TRUE(fs::is_directory(folder)) << folder << ": the install script installs the browser";
  }
  const auto program = kuv::test::binaryPath("kuv-register").string();
  kuv::test::SpawnOptions options;
  options.program = "/usr/bin/unshare";
  options.args = {
      "--map-root-user",
      "--mount",
      "sh",
      "-euc",
      "mount -t tmpfs tmpfs /etc/chromium\n"
      "mount -t tmpfs tmpfs /usr/lib/mozilla\n"
      "\"$0\" --system --browser chromium --browser firefox --browser edge\n"
      "echo ---\n"
      "cat /etc/chromium/native-messaging-hosts/com.tamsory.kuv.native.json\n"
      "cat /usr/lib/mozilla/native-messaging-hosts/com.tamsory.kuv.extension.json\n"
      "echo ---\n"
      "\"$0\" --system --uninstall\n"
      "ls -A /etc/chromium/native-messaging-hosts /usr/lib/mozilla/native-messaging-hosts\n",
      program};
  options.env = {{"HOME", home().string()}};
  const auto r = kuv::test::runToExit(options, 60s);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("edge: skipped: /etc/opt/edge does not exist"), std::string::npos) << r.out;
  const auto first = r.out.find("---\n");
  const auto second = r.out.find("---\n", first + 4);
  ASSERT_NE(second, std::string::npos) << r.out;
  const auto manifests = r.out.substr(first + 4, second - first - 4);
  const auto brace = manifests.find("}\n{");
  ASSERT_NE(brace, std::string::npos) << manifests;
  EXPECT_EQ(json::parse(manifests.substr(0, brace + 2))["path"],
            kuv::test::binaryPath("kuv-native-host").string());
  EXPECT_EQ(json::parse(manifests.substr(brace + 2))["allowed_extensions"],
            json({"kuv@tamsory.com"}));
  // Both folders are empty again after --uninstall, and the user's were never touched.
  EXPECT_TRUE(
      r.out.ends_with("/etc/chromium/native-messaging-hosts:\n\n"
                      "/usr/lib/mozilla/native-messaging-hosts:\n"))
      << r.out;
  EXPECT_FALSE(fs::exists(chromiumFolder()));
  EXPECT_FALSE(fs::exists(firefoxFolder()));
}

TEST_F(Register, NoInstalledBrowserIsAFailure) {
  const auto r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("none of the chosen browsers is installed here"), std::string::npos);
  EXPECT_FALSE(fs::exists(home() / ".config"));
}

}  // namespace
