// kuv-register and the hosts against a real Flatpak sandbox: the runtime, the
// app "org.mozilla.firefox" and their installations that
// scripts/flatpak-sandbox.sh --prepare made from Debian packages, started
// with `flatpak run` by a user who is not root, in a fresh HOME. Inside the
// sandbox a browser in miniature (mini-browser.sh) looks the manifest up where
// Firefox does and starts the program it names as Firefox does, so what the
// tests see is what the sandbox lets a browser see. The forks' apps are built
// by the test itself on the prepared runtime, each under its own app ID.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/sandbox.hpp"
#include "support/subprocess.hpp"

namespace kuv::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// No account of the machine has this uid; the test gives it one in a mount
// namespace of its own, because the session bus refuses a user it cannot look
// up.
constexpr uid_t kUser = 61719;
constexpr const char* kApp = "org.mozilla.firefox";
constexpr const char* kAddOn = "kuv@tamsory.com";
constexpr const char* kNativeHost = "com.tamsory.kuv.native";
constexpr const char* kExtensionHost = "com.tamsory.kuv.extension";

fs::path preparedSandbox() {
  const char* dir = std::getenv("KUV_FLATPAK_DIR");
  return dir != nullptr && *dir != '\0' ? fs::path(dir) : fs::path("/var/tmp/kuv-flatpak");
}

// Runs as root in a mount namespace of its own: the test user's passwd and
// group entries over the machine's, then the command as that user, with the
// environment of a fresh login, a private system bus and a session bus of its
// own (where flatpak-spawn finds the session helper).
constexpr const char* kAsUser = R"(set -e
root=$1 user=$2 home=$3 system=$4
shift 4
mount --bind "$root/passwd" /etc/passwd
mount --bind "$root/group" /etc/group
exec setpriv --reuid="$user" --regid="$user" --clear-groups \
  env -i PATH=/usr/bin:/bin HOME="$home" LANG=C.UTF-8 XDG_RUNTIME_DIR="$root/run" \
  FLATPAK_SYSTEM_DIR="$system" \
  dbus-run-session -- sh -c 'DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS exec dbus-run-session -- "$@"' \
  sh "$@"
)";

class FlatpakSandbox : public Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    if (::geteuid() != 0) {
      GTEST_SKIP() << "these tests act as a user who is not root, which takes root to set up";
    }
    const fs::path prepared = preparedSandbox();
    ASSERT_TRUE(fs::exists("/usr/bin/flatpak"))
        << "flatpak is missing: run scripts/install-deps.sh";
    ASSERT_TRUE(fs::exists(prepared / "ready"))
        << "no Flatpak sandbox in " << prepared << ": run scripts/flatpak-sandbox.sh --prepare";
    system_ = prepared / "system";
    fs::permissions(root(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    std::string passwd = readFile("/etc/passwd");
    std::string group = readFile("/etc/group");
    const std::string id = std::to_string(kUser);
    passwd += "kuvflat:x:" + id + ":" + id + ":KUV test user:" + home().string() + ":/bin/sh\n";
    group += "kuvflat:x:" + id + ":\n";
    writeFile(root() / "passwd", passwd);
    writeFile(root() / "group", group);
    fs::create_directories(root() / "run");
    fs::permissions(root() / "run", fs::perms::owner_all);

    // The hosts and kuv-register as an installation of their own that the
    // user can run (the build tree may be root's alone).
    programs_ = root() / "programs";
    fs::create_directories(programs_);
    for (const char* program : {"kuv-native-host", "kuv-native-host-bridge", "kuv-open",
                                "kuv-extension-host", "kuv-extension-host-net", "kuv-register"}) {
      fs::copy_file(binaryPath(program), programs_ / program);
    }
    // The desktop application as far as the hosts look at it.
    bundle_ = root() / "KUV.app";
    writeFile(bundle_ / "Contents/Info.plist",
              R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleShortVersionString</key><string>2.1</string>
</dict></plist>
)");
    browser_ = readFile(fs::path(KUV_SOURCE_DIR) / "tests/flatpak/mini-browser.sh");
    ASSERT_FALSE(browser_.empty());

    // Without user namespaces no Flatpak sandbox can start here.
    const Completed probe = asUser({"unshare", "--user", "true"});
    if (probe.status != 0) {
      GTEST_SKIP() << "this machine does not let a user who is not root make a user namespace, "
                      "which every Flatpak sandbox needs: "
                   << probe.err;
    }
  }

  // The user's Flatpak installation, as after `flatpak install --user` of
  // the app from its branch ("stable" keeps ~/.mozilla, "plain" nothing);
  // the runtime comes from the prepared system installation.
  void installApp(const std::string& branch) {
    const fs::path installation = home() / ".local/share/flatpak";
    fs::create_directories(installation.parent_path());
    fs::copy(preparedSandbox() / ("user-" + branch), installation,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    handHomeToUser();
  }

  void handHomeToUser() const {
    const auto own = [](const fs::path& path) {
      if (::lchown(path.c_str(), kUser, kUser) != 0) {
        throw std::runtime_error("cannot hand " + path.string() + " to the test user");
      }
    };
    own(home());
    own(root() / "run");
    for (const auto& entry : fs::recursive_directory_iterator(home())) {
      own(entry.path());
    }
  }

  [[nodiscard]] Completed asUser(const std::vector<std::string>& command) const {
    std::vector<std::string> arguments = {root().string(), std::to_string(kUser), home().string(),
                                          system_.string()};
    arguments.insert(arguments.end(), command.begin(), command.end());
    SpawnOptions options;
    options.program = "/usr/bin/unshare";
    options.args = {"--mount", "sh", "-c", kAsUser, "as-user"};
    options.args.insert(options.args.end(), arguments.begin(), arguments.end());
    return runToExit(options, 120s);
  }

  // The user starts the browser once: Flatpak makes the app's folder.
  void startBrowserOnce() const {
    const Completed run = asUser({"flatpak", "run", "--command=true", kApp});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(fs::is_directory(appFolder())) << run.err;
  }

  [[nodiscard]] Completed kuvRegister(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), (programs_ / "kuv-register").string());
    return asUser(arguments);
  }

  // One message to a host from inside the sandbox, found as Firefox finds it.
  [[nodiscard]] Completed browse(const std::string& host, const json& message) const {
    return asUser({"flatpak", "run", "--command=sh", kApp, "-c", browser_, "mini-browser", host,
                   kAddOn, message.dump()});
  }

  // An app `id` of its own, built on the prepared runtime and installed for
  // the user as `flatpak install --user` would, keeping `persistent` of the
  // home folder (none when empty).
  void installOtherApp(const std::string& id, const std::string& persistent) {
    const fs::path build = root() / ("build-" + id);
    fs::create_directories(build / "files");
    fs::create_directories(build / "export");
    writeFile(build / "metadata",
              "[Application]\nname=" + id + "\nruntime=org.kuv.Platform/x86_64/12\ncommand=sh\n" +
                  (persistent.empty() ? "" : "\n[Context]\npersistent=" + persistent + ";\n"));
    const fs::path repo = root() / "repo";
    SpawnOptions exported;
    exported.program = "/usr/bin/flatpak";
    exported.args = {"build-export", "--disable-sandbox", repo.string(), build.string(), "stable"};
    const Completed done = runToExit(exported, 120s);
    ASSERT_EQ(done.status, 0) << done.out << done.err;
    for (const auto& entry : fs::recursive_directory_iterator(repo)) {
      fs::permissions(entry.path(), fs::perms::others_read, fs::perm_options::add);
      if (entry.is_directory()) {
        fs::permissions(entry.path(), fs::perms::others_exec, fs::perm_options::add);
      }
    }
    fs::permissions(repo, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    fs::create_directories(home() / ".local/share/flatpak");
    handHomeToUser();
    const Completed added = asUser({"flatpak", "remote-add", "--user", "--if-not-exists",
                                    "--no-gpg-verify", "kuv-forks", "file://" + repo.string()});
    ASSERT_EQ(added.status, 0) << added.out << added.err;
    const Completed installed = asUser({"flatpak", "install", "--user", "--noninteractive", "-y",
                                        "--no-deps", "kuv-forks", id + "//stable"});
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  }

  // The same from inside the sandbox of the app `id`, a browser that looks
  // for manifests in `manifests` below its home and starts hosts as `kind` does.
  [[nodiscard]] Completed browseAs(const std::string& id, const std::string& manifests,
                                   const std::string& kind, const std::string& host,
                                   const std::string& allowed, const json& message) const {
    return asUser({"flatpak", "run", "--env=KUV_MANIFESTS=" + manifests, "--env=KUV_KIND=" + kind,
                   "--command=sh", id, "-c", browser_, "mini-browser", host, allowed,
                   message.dump()});
  }

  [[nodiscard]] fs::path appFolder() const { return home() / ".var/app" / kApp; }
  [[nodiscard]] const fs::path& bundle() const { return bundle_; }

  // Every entry below `folder`: a file by its bytes, a link by its target.
  static std::map<std::string, std::string> filesBelow(const fs::path& folder) {
    std::map<std::string, std::string> files;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
      const fs::path path = entry.path();
      files[path.string()] = fs::is_symlink(path)        ? "-> " + fs::read_symlink(path).string()
                             : fs::is_regular_file(path) ? readFile(path)
                                                         : "folder";
    }
    return files;
  }

 private:
  fs::path system_;
  fs::path programs_;
  fs::path bundle_;
  std::string browser_;
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(FlatpakSandbox, GrantedBothHostsAnswerInsideTheSandboxAndUninstallTakesThemAway) {
  installApp("stable");
  startBrowserOnce();
  const Completed registered =
      kuvRegister({"--flatpak", "--grant", "--browser", "firefox", "--app", bundle().string()});
  ASSERT_EQ(registered.status, 0) << registered.out << registered.err;

  const Completed native = browse(kNativeHost, {{"action", "option-state-v20"}});
  ASSERT_EQ(native.status, 0) << native.out << native.err;
  // The version of the bundle named in the user's app-path.txt: the host ran
  // outside the sandbox, through the user's own link.
  EXPECT_EQ(json::parse(native.out),
            json({{"ok", true}, {"optionPressed", false}, {"helperVersion", "2.1"}}));

  const Completed extension =
      browse(kExtensionHost, {{"action", "kuv-safari-zip-begin"}, {"transferId", "flatpak-1"}});
  ASSERT_EQ(extension.status, 0) << extension.out << extension.err;
  EXPECT_EQ(json::parse(extension.out), json({{"ok", true}}));
  // The archive's staging folder is in the real home, where the sandbox cannot write.
  EXPECT_TRUE(fs::is_directory(home() / ".cache/KUV/KUV-Safari-ZIP"));
  EXPECT_FALSE(fs::exists(appFolder() / ".cache/KUV"));

  const Completed check = kuvRegister({"--check", "--browser", "firefox"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;

  const Completed removed = kuvRegister({"--uninstall"});
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_TRUE(contains(
      removed.out + removed.err,
      "flatpak override --user --no-talk-name=org.freedesktop.Flatpak " + std::string(kApp)))
      << removed.out << removed.err;
  EXPECT_FALSE(fs::exists(appFolder() / "kuv-helpers"));
  const Completed after = browse(kNativeHost, {{"action", "option-state-v20"}});
  EXPECT_EQ(after.status, 3) << after.out << after.err;
}

TEST_F(FlatpakSandbox, WithoutThePermissionTheHostNeverStartsAndCheckSaysWhatToRun) {
  installApp("stable");
  startBrowserOnce();
  const Completed registered =
      kuvRegister({"--flatpak", "--browser", "firefox", "--app", bundle().string()});
  ASSERT_EQ(registered.status, 0) << registered.out << registered.err;

  // The launcher is found, but flatpak-spawn may not reach the session helper.
  const Completed native = browse(kNativeHost, {{"action", "option-state-v20"}});
  EXPECT_EQ(native.status, 5) << native.out << native.err;
  EXPECT_TRUE(contains(native.err, "org.freedesktop.Flatpak")) << native.err;

  const Completed check = kuvRegister({"--check", "--browser", "firefox"});
  EXPECT_EQ(check.status, 1) << check.out << check.err;
  const std::string said = check.out + check.err;
  EXPECT_TRUE(contains(said, "kuv-register --flatpak --grant") ||
              contains(said, "flatpak override --user --talk-name=org.freedesktop.Flatpak " +
                                 std::string(kApp)))
      << said;

  // Nothing was granted, so there is nothing to take back.
  const Completed removed = kuvRegister({"--uninstall"});
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_FALSE(contains(removed.out + removed.err, "--no-talk-name")) << removed.out;
}

// Installed and never started: no folder of the app's yet. Registering makes
// it, the user's alone, and the browser then finds the hosts as after a run.
TEST_F(FlatpakSandbox, ABrowserNeverStartedIsRegisteredAndBothHostsAnswer) {
  installApp("stable");
  ASSERT_FALSE(fs::exists(appFolder()));
  const Completed registered =
      kuvRegister({"--flatpak", "--grant", "--browser", "firefox", "--app", bundle().string()});
  ASSERT_EQ(registered.status, 0) << registered.out << registered.err;
  struct stat info {};
  ASSERT_EQ(::stat(appFolder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777U, 0700U);
  EXPECT_EQ(info.st_uid, kUser);

  const Completed native = browse(kNativeHost, {{"action", "option-state-v20"}});
  ASSERT_EQ(native.status, 0) << native.out << native.err;
  EXPECT_EQ(json::parse(native.out),
            json({{"ok", true}, {"optionPressed", false}, {"helperVersion", "2.1"}}));
  const Completed extension =
      browse(kExtensionHost, {{"action", "kuv-safari-zip-begin"}, {"transferId", "flatpak-2"}});
  ASSERT_EQ(extension.status, 0) << extension.out << extension.err;
  EXPECT_EQ(json::parse(extension.out), json({{"ok", true}}));
}

TEST_F(FlatpakSandbox, AnAppThatKeepsNoMozillaFolderIsToldAtOnceAndTheCommandGivenMakesItWork) {
  installApp("plain");
  startBrowserOnce();
  const Completed registered =
      kuvRegister({"--flatpak", "--grant", "--browser", "firefox", "--app", bundle().string()});
  // Registering says at once that the browser will not see the manifests.
  EXPECT_EQ(registered.status, 1) << registered.out << registered.err;
  const std::string persist = "flatpak override --user --persist=.mozilla " + std::string(kApp);
  EXPECT_TRUE(contains(registered.err, "will not see these manifests")) << registered.err;
  EXPECT_TRUE(contains(registered.err, "run: " + persist + "\n")) << registered.err;

  // Inside, ~/.mozilla is not the app's folder: the browser finds no manifest.
  Completed native = browse(kNativeHost, {{"action", "option-state-v20"}});
  EXPECT_EQ(native.status, 3) << native.out << native.err;

  const Completed check = kuvRegister({"--check", "--browser", "firefox"});
  EXPECT_EQ(check.status, 1) << check.out << check.err;
  EXPECT_TRUE(contains(check.out + check.err, ".mozilla")) << check.out << check.err;

  // The command it gave, run as given, is all the browser needed.
  const Completed kept = asUser({"sh", "-c", persist});
  ASSERT_EQ(kept.status, 0) << kept.err;
  native = browse(kNativeHost, {{"action", "option-state-v20"}});
  ASSERT_EQ(native.status, 0) << native.out << native.err;
  EXPECT_EQ(json::parse(native.out),
            json({{"ok", true}, {"optionPressed", false}, {"helperVersion", "2.1"}}));
}

// What the sandboxed app can plant in its own folder, and the folder outside
// that a registration following the link would write into.
struct PlantedLink {
  const char* name;
  const char* inApp;    // below ~/.var/app/<id>/
  const char* outside;  // below ~
};

TEST_F(FlatpakSandbox, ALinkTheAppPlantedInItsFolderIsNeverWrittenThrough) {
  const PlantedLink links[] = {
      {"manifest folder", ".mozilla/native-messaging-hosts", ".mozilla/native-messaging-hosts"},
      {"launcher folder", "kuv-helpers", ".local/share/kuv-helpers"},
  };
  installApp("stable");
  startBrowserOnce();
  for (const PlantedLink& link : links) {
    SCOPED_TRACE(link.name);
    // Each row starts with nothing of kuv-register's in the app's folder and
    // the ordinary Firefox of the same user registered.
    for (const PlantedLink& each : links) {
      fs::remove_all(appFolder() / each.inApp);
    }
    const Completed ordinary = kuvRegister({"--browser", "firefox", "--app", bundle().string()});
    ASSERT_EQ(ordinary.status, 0) << ordinary.out << ordinary.err;
    ASSERT_TRUE(fs::is_directory(home() / link.outside)) << link.outside;
    const auto before = filesBelow(home() / ".mozilla");
    const auto hostLinksBefore = filesBelow(home() / ".local/share/kuv-helpers");

    // The app itself makes the link, from inside its sandbox.
    const fs::path target = home() / link.outside;
    const Completed planted =
        asUser({"flatpak", "run", "--command=sh", kApp, "-c",
                "mkdir -p \"$(dirname \"$1\")\" && ln -s \"$2\" \"$1\"", "plant",
                (appFolder() / link.inApp).string(), target.string()});
    ASSERT_EQ(planted.status, 0) << planted.err;
    ASSERT_TRUE(fs::is_symlink(appFolder() / link.inApp));

    const Completed registered =
        kuvRegister({"--flatpak", "--grant", "--browser", "firefox", "--app", bundle().string()});
    EXPECT_NE(registered.status, 0) << registered.out << registered.err;
    // The person learns what was found and that nothing was written.
    const std::string said = registered.out + registered.err;
    EXPECT_TRUE(contains(said, (appFolder() / link.inApp).string() + " is a link")) << said;
    EXPECT_TRUE(contains(said, "nothing was written")) << said;
    // Nothing outside the app's folder changed: the ordinary Firefox's
    // manifests and the user's own links to the installed hosts.
    EXPECT_EQ(filesBelow(home() / ".mozilla"), before);
    EXPECT_EQ(filesBelow(home() / ".local/share/kuv-helpers"), hostLinksBefore);
    EXPECT_TRUE(fs::is_symlink(appFolder() / link.inApp));
    EXPECT_EQ(fs::read_symlink(appFolder() / link.inApp), target);
    fs::remove(appFolder() / link.inApp);
  }
}

// The forks published as Flatpaks, each under its own app ID: registered
// through their launchers in the app's own folder, found there by a browser
// in miniature that looks where the fork looks, from inside the real sandbox,
// checked and removed again.
TEST_F(FlatpakSandbox, EachForkFlatpakFindsItsManifestWhereItLooksAndReachesTheHost) {
  const std::string origin = "chrome-extension://noafpmgiiljgembdnbafhgipolaifbch/";
  const struct {
    std::string app;
    std::string browser;
    std::string persistent;
    std::string manifests;  // below the home folder, as the sandbox sees it
    std::string kind;
  } cases[] = {
      {"io.gitlab.librewolf-community", "librewolf", ".librewolf",
       ".librewolf/native-messaging-hosts", "firefox"},
      {"app.zen_browser.zen", "zen", ".zen", ".zen/native-messaging-hosts", "firefox"},
      {"io.github.ungoogled_software.ungoogled_chromium", "ungoogled-chromium", "",
       ".var/app/io.github.ungoogled_software.ungoogled_chromium/config/chromium/"
       "NativeMessagingHosts",
       "chromium"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app);
    installOtherApp(c.app, c.persistent);
    const Completed started = asUser({"flatpak", "run", "--command=true", c.app});
    ASSERT_EQ(started.status, 0) << started.err;
    const Completed registered =
        kuvRegister({"--flatpak", "--grant", "--browser", c.browser, "--app", bundle().string()});
    ASSERT_EQ(registered.status, 0) << registered.out << registered.err;

    const std::string allowed = c.kind == "chromium" ? origin : kAddOn;
    const Completed native = browseAs(c.app, c.manifests, c.kind, kNativeHost, allowed,
                                      {{"action", "option-state-v20"}});
    ASSERT_EQ(native.status, 0) << native.out << native.err;
    EXPECT_EQ(json::parse(native.out),
              json({{"ok", true}, {"optionPressed", false}, {"helperVersion", "2.1"}}));

    const Completed check = kuvRegister({"--check", "--browser", c.browser});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_TRUE(
        contains(check.out, c.browser + " (Flatpak " + c.app + "): " + kNativeHost + ": ok\n"))
        << check.out;

    const Completed removed = kuvRegister({"--uninstall", "--browser", c.browser});
    EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
    EXPECT_FALSE(fs::exists(home() / ".var/app" / c.app / "kuv-helpers"));
  }
}

}  // namespace
}  // namespace kuv::test
