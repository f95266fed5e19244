// What kuv-register tells someone who has just installed the helpers: what is
// still missing before the hosts can work, the names it knows when one is
// mistyped, and the next step after every refusal; the folders it makes and
// takes away again; and sandboxed browsers registered from the first minute,
// whether or not they were ever started.

#include <sys/stat.h>

#include "register/tests/register_fixture.hpp"

namespace {

constexpr std::string_view kNoApplication =
    "no application is named: the hosts cannot start the desktop application until "
    "kuv-register --app PATH names it\n";

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777U : 0U;
}

std::string bundlePlist(const std::string& version) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
         "<key>CFBundleShortVersionString</key><string>" +
         version + "</string></dict></plist>\n";
}

class Guidance : public SandboxedBrowsers {
 protected:
  [[nodiscard]] fs::path makeBundle(const std::string& name) const {
    const auto bundle = scratch() / name;
    writeFile(bundle / "Contents/Info.plist", bundlePlist("3.4"));
    return bundle;
  }
};

// Whether registering leaves the hosts able to start the application, seen
// from each place an application can be named.
TEST_F(Guidance, RegisteringSaysWhenNoApplicationIsNamedAnywhere) {
  const auto app = makeBundle("KUV.app");
  const struct {
    std::string name;
    std::string installed;  // the administrator's app-path.txt; empty: none
    std::vector<std::string> args;
    std::string says;  // empty: no word about the application
  } cases[] = {
      {"nothing anywhere", "", {}, std::string(kNoApplication)},
      {"--app", "", {"--app", app.string()}, ""},
      {"the administrator's choice", app.string() + "\n", {}, ""},
      {"an administrator's choice that is gone",
       "/nonexistent/KUV.app\n",
       {},
       "names /nonexistent/KUV.app, which does not exist: the hosts cannot start the desktop "
       "application until kuv-register --app PATH names it\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root() / "usr");
    fs::remove_all(home());
    fs::create_directories(home() / ".config/chromium");
    const auto program = installedRegister();
    const auto r =
        c.installed.empty() ? run(c.args, program) : runWithSystemApp(c.args, c.installed, program);
    EXPECT_EQ(r.status, 0) << r.err;
    if (c.says.empty()) {
      EXPECT_FALSE(contains(r.out, "cannot start the desktop application")) << r.out;
    } else {
      EXPECT_TRUE(r.out.ends_with(c.says)) << r.out;
    }
  }
  // Named once, it stays named for the next registration without --app.
  ASSERT_EQ(run({"--app", app.string()}).status, 0);
  const auto again = run({});
  EXPECT_FALSE(contains(again.out, "cannot start the desktop application")) << again.out;
}

TEST_F(Guidance, ListShowsTheSystemWideRegistrationsAndTheApplicationOfEachScope) {
  fs::create_directories(home() / ".config/chromium");
  const auto systemFile = "/etc/chromium/native-messaging-hosts/com.tamsory.kuv.native.json";
  const auto systemLine =
      "chromium (system-wide): com.tamsory.kuv.native: " + std::string(systemFile) + " -> " +
      kuv::test::binaryPath("kuv-native-host").string() + " (exists)\n";

  // A fresh install: nothing of the user's yet, the package's manifest serves.
  auto r = runWithSystemManifest({"--list", "--browser", "chromium"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "chromium: com.tamsory.kuv.native: not registered\n")) << r.out;
  EXPECT_TRUE(contains(r.out, systemLine)) << r.out;
  EXPECT_TRUE(
      contains(r.out, "chromium (system-wide): com.tamsory.kuv.extension: not registered\n"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "application for you: none named\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "application system-wide: none named\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with(kNoApplication)) << r.out;

  const auto app = makeBundle("Mine.app");
  ASSERT_EQ(run({"--browser", "chromium", "--app", app.string()}).status, 0);
  r = runWithSystemManifest({"--list", "--browser", "chromium"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "chromium: com.tamsory.kuv.native: " +
                                  (chromiumFolder() / "com.tamsory.kuv.native.json").string() +
                                  " -> "))
      << r.out;
  EXPECT_TRUE(contains(r.out, systemLine)) << r.out;
  EXPECT_TRUE(contains(r.out, "application for you: " + app.string() + " (" +
                                  (userFolder() / "app-path.txt").string() + ")\n"))
      << r.out;
  EXPECT_FALSE(contains(r.out, "cannot start the desktop application")) << r.out;

  // The administrator's choice, which a user without one of their own follows.
  const fs::path installed = "/etc/kuv-helpers/app-path.txt";
  fs::remove(userFolder() / "app-path.txt");
  r = runWithSystemApp({"--list", "--browser", "chromium"}, "/opt/Other.app\n");
  EXPECT_TRUE(contains(r.out, "application for you: /opt/Other.app (the system-wide choice, " +
                                  installed.string() + ")\n"))
      << r.out;
  EXPECT_TRUE(
      contains(r.out, "application system-wide: /opt/Other.app (" + installed.string() + ")\n"))
      << r.out;
}

// Every folder kuv-register makes for a user is theirs alone, and goes again
// with --uninstall once nothing is left in it; what was there before stays.
TEST_F(Guidance, FoldersItMakesArePrivateAndUninstallTakesEveryEmptyOneAway) {
  const struct {
    std::string name;
    std::string flatpak;              // the app ID of a Flatpak installed, never started
    std::vector<std::string> before;  // folders below HOME that were there already
    std::vector<std::string> args;
    std::vector<std::string> made;  // below HOME
  } cases[] = {
      {"browsers never started",
       "",
       {},
       {},
       {".config", ".config/chromium", ".config/chromium/NativeMessagingHosts", ".mozilla",
        ".mozilla/native-messaging-hosts", ".local", ".local/share", ".local/share/kuv-helpers"}},
      {"a home with its XDG folders",
       "",
       {".config", ".local/share"},
       {"--browser", "chromium"},
       {".config/chromium", ".config/chromium/NativeMessagingHosts", ".local/share/kuv-helpers"}},
      {"a Flatpak never started",
       "org.mozilla.firefox",
       {".local/share/flatpak/exports/bin"},
       {"--flatpak", "--browser", "firefox"},
       {".var", ".var/app", ".var/app/org.mozilla.firefox", ".var/app/org.mozilla.firefox/.mozilla",
        ".var/app/org.mozilla.firefox/.mozilla/native-messaging-hosts",
        ".var/app/org.mozilla.firefox/kuv-helpers", ".mozilla", ".mozilla/native-messaging-hosts",
        ".local/share/kuv-helpers"}},
  };
  installProgram("chromium");
  installProgram("firefox");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home());
    fs::create_directories(home());
    for (const auto& folder : c.before) {
      fs::create_directories(home() / folder);
    }
    if (!c.flatpak.empty()) {
      writeFile(home() / ".local/share/flatpak/exports/bin" / c.flatpak, "#!/bin/sh\n", 0755);
    }
    const auto before = snapshot(home());
    auto r = run(c.args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const auto& folder : c.made) {
      EXPECT_EQ(modeOf(home() / folder), 0700U) << folder;
    }
    for (const auto& folder : c.before) {
      EXPECT_EQ(modeOf(home() / folder), 0755U) << folder;
    }
    r = run({"--uninstall"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(snapshot(home()), before) << r.out;
    for (const auto& folder : c.made) {
      EXPECT_TRUE(contains(r.out, "removed " + (home() / folder).string() + "\n")) << folder << "\n"
                                                                                   << r.out;
    }
  }

  // One browser at a time: what served only it goes, the folder of links stays.
  fs::remove_all(home());
  fs::create_directories(home());
  ASSERT_EQ(run({}).status, 0);
  const auto r = run({"--uninstall", "--browser", "chromium"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(home() / ".config"));
  EXPECT_TRUE(fs::is_directory(firefoxFolder()));
  EXPECT_TRUE(fs::is_directory(userFolder()));
  ASSERT_EQ(run({"--uninstall"}).status, 0);
  EXPECT_TRUE(fs::is_empty(home()));
}

// The app's folder is the app's to change: a folder kuv-register made there,
// swapped for a link to a folder of the user's with an empty folder of the
// same name in it, takes nothing of the user's with it.
TEST_F(Guidance, UninstallFollowsNoLinkToAFolderItMade) {
  const auto app = home() / ".var/app/org.mozilla.firefox";
  fs::create_directories(home() / ".local/share/flatpak/exports/bin");
  writeFile(home() / ".local/share/flatpak/exports/bin/org.mozilla.firefox", "#!/bin/sh\n", 0755);
  ASSERT_EQ(run({"--flatpak", "--browser", "firefox"}).status, 0);
  ASSERT_TRUE(fs::is_directory(app / ".mozilla/native-messaging-hosts"));
  const auto mine = home() / "Documents";
  fs::create_directories(mine / "native-messaging-hosts");
  fs::create_directories(mine / "kuv-helpers");
  fs::remove_all(app / ".mozilla");
  fs::remove_all(app / "kuv-helpers");
  fs::create_directory_symlink(mine, app / ".mozilla");
  fs::create_directory_symlink(mine / "kuv-helpers", app / "kuv-helpers");

  const auto r = run({"--uninstall"});
  EXPECT_TRUE(fs::is_directory(mine / "native-messaging-hosts")) << r.out << r.err;
  EXPECT_TRUE(fs::is_directory(mine / "kuv-helpers")) << r.out << r.err;
  EXPECT_TRUE(fs::is_symlink(app / ".mozilla"));
  EXPECT_TRUE(fs::is_symlink(app / "kuv-helpers"));
}

TEST_F(Guidance, UnknownNamesGetTheClosestKnownOne) {
  installBrowsers();
  ASSERT_EQ(run({"--native-host-name", "org.example.native", "--extension-host-name",
                 "org.example.extension", "--browser", "chromium"})
                .status,
            0);
  const std::string known = "(known: com.tamsory.kuv.native, com.tamsory.kuv.extension";
  const struct {
    std::vector<std::string> args;
    std::string says;  // empty: no complaint
  } cases[] = {
      {{"--chek"}, "unknown argument \"--chek\": did you mean --check?"},
      {{"--grnat"}, "unknown argument \"--grnat\": did you mean --grant?"},
      {{"--brwoser", "firefox"}, "unknown argument \"--brwoser\": did you mean --browser?"},
      {{"--browser", "firefx"}, "did you mean firefox?"},
      {{"--list", "com.tamsory.kuv.natve"},
       "unknown host name \"com.tamsory.kuv.natve\": did you mean com.tamsory.kuv.native? " +
           known},
      {{"--check", "org.nothing.here"}, "unknown host name \"org.nothing.here\" " + known},
      {{"--uninstall", "--browser", "firefox", "com.tamsory.kuv.extensoin"},
       "did you mean com.tamsory.kuv.extension?"},
      // Registered under names of its own: found where it was registered.
      {{"--list", "org.example.native"}, ""},
      {{"--list", "org.example.natvie"}, "did you mean org.example.native?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    const auto r = run(c.args);
    if (c.says.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(contains(r.out, "chromium: org.example.native: ")) << r.out;
      continue;
    }
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("kuv-register: ")) << r.err;
    EXPECT_TRUE(contains(r.err, c.says)) << r.err;
    EXPECT_TRUE(r.err.ends_with("\nTry 'kuv-register --help'.\n")) << r.err;
  }
}

TEST_F(Guidance, FlatpakWithNoFlatpakBrowserSaysNoneWasFoundAndWhereItLooked) {
  fs::create_directories(home() / ".config/chromium");
  const auto r = run({"--flatpak", "--grant", "--browser", "chromium", "--browser", "firefox"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "chromium: registered")) << r.out;
  EXPECT_TRUE(contains(r.out, "no Flatpak browser was found: one is found by its folder in " +
                                  (home() / ".var/app").string() + " or its command in " +
                                  (home() / ".local/share/flatpak/exports/bin").string() +
                                  " or /var/lib/flatpak/exports/bin, named by its app ID "
                                  "(org.chromium.Chromium, org.mozilla.firefox)\n"))
      << r.out;
  EXPECT_FALSE(fs::exists(flatpakLog())) << "nothing to grant";
}

// Each refusal about a manifest or a bundle says what to do next.
TEST_F(Guidance, RefusalsAboutAManifestEndWithTheNextStep) {
  installBrowsers();
  ASSERT_EQ(run({"--browser", "chromium"}).status, 0);
  const auto file = chromiumFolder() / "com.tamsory.kuv.native.json";
  const struct {
    std::string name;
    std::string content;
    std::string problem;
  } cases[] = {
      {"not JSON", "{ not json", " is not a readable manifest"},
      {"allows no one",
       R"({"name":"com.tamsory.kuv.native","description":"KUV browser helper","path":"/x","type":"stdio","allowed_origins":[]})",
       " allows no extension to start its host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    writeFile(file, c.content);
    for (const char* action : {"--list", "--check"}) {
      const auto r = run({action, "--browser", "chromium", "com.tamsory.kuv.native"});
      EXPECT_TRUE(contains(r.out, "chromium: com.tamsory.kuv.native: " + file.string() + c.problem +
                                      "; run kuv-register again to write it anew\n"))
          << action << "\n"
          << r.out;
    }
  }
}

// A Flatpak browser installed but never started has no folder of its own yet:
// kuv-register makes it as Flatpak does, and registers it as one that has run.
TEST_F(Guidance, AFlatpakNeverStartedIsRegisteredLikeOneThatRan) {
  const struct {
    std::string app;
    std::string browser;
    std::string manifests;  // below the app's folder
  } cases[] = {
      {"org.mozilla.firefox", "firefox", ".mozilla/native-messaging-hosts"},
      {"org.chromium.Chromium", "chromium", "config/chromium/NativeMessagingHosts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app);
    fs::remove_all(home());
    fs::remove(flatpakLog());
    writeFile(home() / ".local/share/flatpak/exports/bin" / c.app, "#!/bin/sh\n", 0755);
    const auto app = home() / ".var/app" / c.app;
    const auto label = c.browser + " (Flatpak " + c.app + "): ";

    // Not asked to: reported with the command that registers it.
    auto r = run({"--browser", c.browser});
    EXPECT_TRUE(contains(r.out, label + "found (")) << r.out;
    EXPECT_TRUE(contains(r.out, "a Flatpak browser needs kuv-register --flatpak")) << r.out;
    EXPECT_FALSE(fs::exists(app));

    r = run({"--flatpak", "--grant", "--browser", c.browser});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(modeOf(app), 0700U);
    EXPECT_EQ(readJson(app / c.manifests / "com.tamsory.kuv.native.json")["path"],
              (app / "kuv-helpers/kuv-native-host").string());
    EXPECT_TRUE(fs::exists(app / "kuv-helpers/kuv-extension-host"));
    EXPECT_TRUE(contains(readFile(flatpakLog()),
                         "override --user --talk-name=org.freedesktop.Flatpak " + c.app + "\n"));
    r = run({"--check", "--browser", c.browser});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, label + "com.tamsory.kuv.native: ok\n")) << r.out;
  }
}

// Found but not registered: --list and --check both say so, with the command.
TEST_F(Guidance, CheckNamesAFlatpakBrowserThatIsNotRegistered) {
  fs::create_directories(home() / ".config/chromium");
  fs::create_directories(home() / ".var/app/org.chromium.Chromium");
  ASSERT_EQ(run({"--browser", "chromium"}).status, 0);
  const auto r = run({"--check", "--browser", "chromium"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(
      contains(r.out, "chromium (Flatpak org.chromium.Chromium): found (" +
                          (home() / ".var/app/org.chromium.Chromium").string() +
                          "), not registered: a Flatpak browser needs kuv-register --flatpak\n"))
      << r.out;
}

// A Flatpak Firefox reads its manifests below the home folder as the sandbox
// shows it, where the app's copy appears only when it keeps ~/.mozilla.
TEST_F(Guidance, RegisteringAFlatpakFirefoxThatKeepsNoMozillaFolderSaysSoAtOnce) {
  fs::create_directories(home() / ".var/app/org.mozilla.firefox");
  fs::create_directories(home() / ".var/app/org.chromium.Chromium");
  givePermissions(true, "");
  const auto r = run({"--flatpak", "--grant"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.err,
            "kuv-register: firefox (Flatpak org.mozilla.firefox): Firefox in its sandbox will not "
            "see these manifests: it keeps no ~/.mozilla of its own (persistent=.mozilla in "
            "flatpak info --show-permissions org.mozilla.firefox); to have it kept, run: flatpak "
            "override --user --persist=.mozilla org.mozilla.firefox\n");
  // The Chromium family reads its folder through XDG_CONFIG_HOME: nothing to say.
  EXPECT_TRUE(contains(r.out, "chromium (Flatpak org.chromium.Chromium): granted")) << r.out;
}

}  // namespace
