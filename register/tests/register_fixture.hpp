#pragma once

// The fixtures of kuv-register's tests: a private HOME laid out as browsers
// leave it, a PATH the test controls, and kuv-register run as a user who is
// not root (or as root keeping that HOME, as sudo -E does).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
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
// No account has this uid: a user who is not root and owns nothing but the test's HOME.
constexpr uid_t kUser = 61717;
// Another user who is not root, one with an account.
constexpr uid_t kNobody = 65534;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class Register : public kuv::test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    programs_ = root() / "programs";
    fs::create_directories(programs_);
    fs::create_directories(scratch());
  }

  [[nodiscard]] fs::path chromiumFolder() const {
    return home() / ".config/chromium/NativeMessagingHosts";
  }
  [[nodiscard]] fs::path firefoxFolder() const {
    return home() / ".mozilla/native-messaging-hosts";
  }
  [[nodiscard]] fs::path userFolder() const { return home() / ".local/share/kuv-helpers"; }
  // The only folder on PATH: browsers "installed" by a test go here.
  [[nodiscard]] const fs::path& programs() const { return programs_; }
  // A folder the user owns besides HOME, for what the fakes write down.
  [[nodiscard]] fs::path scratch() const { return root() / "scratch"; }

  void installProgram(const std::string& name, const std::string& script = "exit 0\n") const {
    writeFile(programs_ / name, "#!/bin/sh\n" + script, 0755);
  }

  [[nodiscard]] kuv::test::SpawnOptions options(const std::vector<std::string>& args,
                                                const fs::path& program,
                                                std::map<std::string, std::string> env) const {
    kuv::test::SpawnOptions options;
    options.program = program.string();
    options.args = args;
    env.emplace("HOME", home().string());
    env.emplace("PATH", programs_.string());
    options.env = std::move(env);
    options.unsetEnv = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
    return options;
  }

  // As root, with the user's HOME: what sudo -E (or a sudo that keeps HOME) does.
  kuv::test::Completed runAsRoot(const std::vector<std::string>& args,
                                 const fs::path& program = kuv::test::binaryPath("kuv-register"),
                                 std::map<std::string, std::string> env = {}) const {
    return kuv::test::runToExit(options(args, program, std::move(env)), 60s);
  }

  // Everything the test made so far becomes the user's to read, and HOME and
  // the scratch folder theirs to own, as on a real machine.
  void handOverToUser() const {
    fs::permissions(root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    for (const auto& folder : {home(), scratch()}) {
      for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        EXPECT_EQ(::lchown(entry.path().c_str(), kUser, kUser), 0) << entry.path();
      }
      EXPECT_EQ(::chown(folder.c_str(), kUser, kUser), 0);
    }
  }

  // As a user who is not root, the way people run it.
  kuv::test::Completed run(const std::vector<std::string>& args,
                           const fs::path& program = kuv::test::binaryPath("kuv-register"),
                           std::map<std::string, std::string> env = {}) const {
    handOverToUser();
    return kuv::test::runToExit(kuv::test::asUser(options(args, program, std::move(env)), kUser),
                                60s);
  }

  // The hosts' system-wide folder of Chromium as the package leaves it, a
  // tmpfs in a mount namespace of the test's own, and kuv-register run there
  // by the user.
  [[nodiscard]] kuv::test::Completed runWithSystemManifest(
      const std::vector<std::string>& args) const {
    handOverToUser();
    kuv::test::SpawnOptions options;
    options.program = "/usr/bin/unshare";
    options.args = {
        "--mount",
        "sh",
        "-c",
        "set -eu\n"
        "mount -t tmpfs tmpfs /etc/chromium\n"
        "mkdir /etc/chromium/native-messaging-hosts\n"
        "printf '{\"name\":\"com.tamsory.kuv.native\",\"description\":\"KUV browser helper\","
        "\"path\":\"%s\",\"type\":\"stdio\",\"allowed_origins\":[\"%s\"]}' \"$1\" "
        "'chrome-extension://noafpmgiiljgembdnbafhgipolaifbch/' "
        "> /etc/chromium/native-messaging-hosts/com.tamsory.kuv.native.json\n"
        "program=$0\nshift\n"
        "exec setpriv --reuid=" +
            std::to_string(kUser) + " --regid=" + std::to_string(kUser) +
            " --clear-groups -- \"$program\" \"$@\"\n",
        kuv::test::binaryPath("kuv-register").string(),
        kuv::test::binaryPath("kuv-native-host").string()};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env = {{"HOME", home().string()}, {"PATH", programs().string() + ":/usr/bin:/bin"}};
    options.unsetEnv = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
    return kuv::test::runToExit(options, 60s);
  }

  // `sudo kuv-register --system --check`, `runs` times over, with Chromium's
  // system-wide manifest naming `program`; the machine's own /etc/chromium
  // stays untouched. The status is that of the last run that failed.
  [[nodiscard]] kuv::test::Completed checkAsRoot(const fs::path& program, int runs = 1) const {
    auto options = kuv::test::privateMountsScript(
        "set -u\n"
        "mount -t tmpfs tmpfs /etc/chromium\n"
        "mkdir /etc/chromium/native-messaging-hosts\n"
        "printf '{\"name\":\"com.tamsory.kuv.native\",\"description\":\"x\","
        "\"path\":\"%s\",\"type\":\"stdio\",\"allowed_origins\":[\"%s\"]}' \"$1\" "
        "'chrome-extension://abcdefghijklmnopabcdefghijklmnop/' "
        "> /etc/chromium/native-messaging-hosts/com.tamsory.kuv.native.json\n"
        "i=0\n"
        "status=0\n"
        "while [ $i -lt \"$2\" ]; do\n"
        "  \"$0\" --system --check --browser chromium com.tamsory.kuv.native || status=$?\n"
        "  i=$((i + 1))\n"
        "done\n"
        "exit $status\n",
        {kuv::test::binaryPath("kuv-register").string(), program.string(), std::to_string(runs)});
    options.env = {{"HOME", home().string()}};
    return kuv::test::runToExit(options, std::chrono::seconds(5 * runs + 60));
  }

  // kuv-register run by the user with the administrator's choice of
  // application, `appPathText` in /etc/kuv-helpers/app-path.txt, in an
  // overlay of /etc that only a mount namespace of the test's own sees.
  [[nodiscard]] kuv::test::Completed runWithSystemApp(
      const std::vector<std::string>& args, const std::string& appPathText,
      const fs::path& program = kuv::test::binaryPath("kuv-register")) const {
    writeFile(root() / "etc-upper/kuv-helpers/app-path.txt", appPathText);
    fs::create_directories(root() / "etc-work");
    handOverToUser();
    kuv::test::SpawnOptions options;
    options.program = "/usr/bin/unshare";
    options.args = {"--mount",
                    "sh",
                    "-c",
                    "set -eu\n"
                    "mount -t overlay overlay -o "
                    "lowerdir=/etc,upperdir=\"$1/etc-upper\",workdir=\"$1/etc-work\" /etc\n"
                    "program=$0\nshift\n"
                    "exec setpriv --reuid=" +
                        std::to_string(kUser) + " --regid=" + std::to_string(kUser) +
                        " --clear-groups -- \"$program\" \"$@\"\n",
                    program.string(),
                    root().string()};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env = {{"HOME", home().string()}, {"PATH", programs().string() + ":/usr/bin:/bin"}};
    options.unsetEnv = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
    return kuv::test::runToExit(options, 60s);
  }

  void installBrowsers() const {
    fs::create_directories(home() / ".config/chromium");
    fs::create_directories(home() / ".mozilla");
  }

  // An installed layout: <root>/usr/bin/kuv-register and the hosts in
  // <root>/usr/lib/kuv-helpers, each beside the partner it hands over to.
  [[nodiscard]] fs::path installedRegister(bool withExtensionHost = false) const {
    const auto prefix = root() / "usr";
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "lib/kuv-helpers");
    fs::copy_file(kuv::test::binaryPath("kuv-register"), prefix / "bin/kuv-register");
    std::vector<std::string> hosts{"kuv-native-host", "kuv-native-host-bridge"};
    if (withExtensionHost) {
      hosts.insert(hosts.end(), {"kuv-extension-host", "kuv-extension-host-net"});
    }
    for (const auto& host : hosts) {
      fs::copy_file(kuv::test::binaryPath(host), prefix / "lib/kuv-helpers" / host);
    }
    return prefix / "bin/kuv-register";
  }

  // Every path below `folder` with its size, to show that nothing changed there.
  static std::set<std::string> snapshot(const fs::path& folder) {
    std::set<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      entries.insert(entry.path().string() + " " +
                     std::to_string(entry.is_regular_file() ? entry.file_size() : 0));
    }
    return entries;
  }

  static json readJson(const fs::path& file) { return json::parse(readFile(file)); }

 private:
  fs::path programs_;
};

class SandboxedBrowsers : public Register {
 protected:
  void SetUp() override {
    Register::SetUp();
    // flatpak runs a command inside the app's sandbox, flatpak-spawn --host
    // outside it: here both run it where they are, after writing down how
    // they were called. flatpak info shows the permissions the test gives.
    installProgram("flatpak", "printf '%s\\n' \"$*\" >> '" + flatpakLog().string() +
                                  "'\n"
                                  "case $1 in\n"
                                  "info) exec /bin/cat '" +
                                  permissionsFile().string() +
                                  "' ;;\n"
                                  "run) ;;\n"
                                  "*) exit 0 ;;\n"
                                  "esac\n"
                                  "command=${2#--command=}\nshift 3\nexec \"$command\" \"$@\"\n");
    installProgram("true");
    installSpawn("printf '%s\\n' \"$*\" >> '" + spawnLog().string() +
                 "'\n[ \"$1\" = --host ] || exit 64\nshift\nexec \"$@\"\n");
    givePermissions(true, ".mozilla;");
  }
  void installSpawn(const std::string& script) const { installProgram("flatpak-spawn", script); }
  // What flatpak info --show-permissions lists for every app.
  void givePermissions(bool startsProgramsOutside, const std::string& persistent) const {
    writeFile(permissionsFile(),
              "[Context]\nshared=network;ipc;\nsockets=x11;wayland;\npersistent=" + persistent +
                  "\n\n[Session Bus Policy]\norg.freedesktop.Flatpak=" +
                  (startsProgramsOutside ? "talk" : "none") + "\n");
  }
  [[nodiscard]] fs::path flatpakLog() const { return scratch() / "flatpak.log"; }
  [[nodiscard]] fs::path spawnLog() const { return scratch() / "flatpak-spawn.log"; }
  [[nodiscard]] fs::path permissionsFile() const { return scratch() / "permissions"; }
};

}  // namespace
