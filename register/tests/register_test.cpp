// kuv-register run as a user runs it: real folders in a private HOME laid out
// as each kind of browser leaves it, a PATH the test controls, the manifests
// read back as a browser reads them, and the hosts started through them.

#include "register/tests/register_fixture.hpp"

namespace {

// Both kinds of manifest come out of one run: the origin given goes to Chromium's, the add-on ID
// to Firefox's. After installBrowsers() just those two of the twelve known browsers are found, so
// the skipped line has to name the other ten, in kuv-register's own order.
TEST_F(Register, WritesBothManifestFormatsForInstalledBrowsersAndSkipsTheOthers) {
  installBrowsers();
  const auto r = run({"--origin", std::string(kOrigin), "--firefox-id", std::string(kFirefoxId)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // The manifests name this link in the user's folder, not the program itself. Browsers thus start
  // one fixed path, while the link decides which installed host that path reaches; later tests
  // delete the link to make a registered host go missing.
  const auto host = userFolder() / "kuv-native-host";
  const auto chromium = readJson(chromiumFolder() / "com.tamsory.kuv.native.json");
  // The whole object is compared, so an extra key fails here as surely as a missing one. The
  // Firefox manifest below is looked at key by key, since it differs in one key:
  // allowed_extensions in place of allowed_origins.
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
  EXPECT_EQ(extension["path"], (userFolder() / "kuv-extension-host").string());
  EXPECT_TRUE(fs::exists(firefoxFolder() / "com.tamsory.kuv.extension.json"));
  // The manifests name links to the installed hosts, which the links reach.
  EXPECT_EQ(fs::read_symlink(host), kuv::test::binaryPath("kuv-native-host"));
  // read_symlink returns the text stored in the link and does not ask whether the target exists.
  // Comparing it with the full program path therefore also shows that the link is absolute and
  // does not pass through another link first.
  EXPECT_EQ(fs::read_symlink(userFolder() / "kuv-extension-host"),
            kuv::test::binaryPath("kuv-extension-host"));

  // stat's st_mode carries the file type beside the permissions. The mask 07777 drops the type and
  // keeps the setuid, setgid and sticky bits, so a regular file's 0100644 becomes 0644, and a
  // stray special bit would still show up as a difference.
  struct stat info {};
  ASSERT_EQ(::stat((chromiumFolder() / "com.tamsory.kuv.native.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777U, 0644U);
  // Only the two manifests: no temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(chromiumFolder()), fs::directory_iterator()), 2);

  // A folder made by mistake here would do more than litter: a bare ~/.config/google-chrome is
  // enough for Chrome to be registered, as LinksPlantedInAnAppsFolderAreNeverFollowed relies on,
  // so the next run would take Chrome for installed.
  for (const char* absent :
       {"google-chrome", "BraveSoftware/Brave-Browser", "microsoft-edge", "vivaldi"}) {
    EXPECT_FALSE(fs::exists(home() / ".config" / absent)) << absent;
  }
  EXPECT_TRUE(contains(r.out,
                       "skipped, not found for this user: chrome, brave, edge, vivaldi, librewolf, "
                       "waterfox, floorp, zen, thorium, ungoogled-chromium\n"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "chromium: registered com.tamsory.kuv.native in")) << r.out;
}

// XDG_CONFIG_HOME moves both the search for Chromium and its manifests, XDG_DATA_HOME moves the
// links to the hosts. The two name options are given in the two spellings an option takes, with
// the value as the next word and after an equals sign.
TEST_F(Register, NamesAndBrowsersAreSettingsAndTheFoldersFollowXdg) {
  const auto config = scratch() / "config";
  const auto data = scratch() / "data";
  // Chromium's folder exists only below the moved config folder, and HOME has no .config at all. A
  // run that ignored the variable would find no Chromium and already fail at the status check.
  fs::create_directories(config / "chromium");
  // Firefox leaves a trace too, so that its manifest folder staying absent shows the effect of
  // --browser and not merely of a missing Firefox.
  fs::create_directories(home() / ".mozilla");
  const auto r = run({"--browser", "chromium", "--native-host-name", "org.example.native",
                      "--extension-host-name=org.example.ext", "--origin", std::string(kOrigin)},
                     kuv::test::binaryPath("kuv-register"),
                     {{"XDG_CONFIG_HOME", config.string()}, {"XDG_DATA_HOME", data.string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto folder = config / "chromium/NativeMessagingHosts";
  EXPECT_EQ(readJson(folder / "org.example.native.json")["name"], "org.example.native");
  EXPECT_EQ(readJson(folder / "org.example.ext.json")["path"],
            (data / "kuv-helpers/kuv-extension-host").string());
  // Neither default folder may appear, not even empty: with both variables set, a .config or
  // .local below HOME would mean that some path was still built from HOME.
  EXPECT_FALSE(fs::exists(home() / ".config"));
  EXPECT_FALSE(fs::exists(home() / ".local"));
  EXPECT_FALSE(fs::exists(firefoxFolder())) << "Firefox was not chosen";
}

// Each way a browser shows that it is there, alone in a fresh HOME: the folder
// its manifests go to, or, for the sandboxed ones kuv-register cannot (or may
// not without being asked) register, what it says instead.
TEST_F(Register, FindsEachBrowserByTheTraceItLeaves) {
  // A row has a folder or a program as its trace, never both, so each way of finding a browser is
  // proven alone. Where the manifests go need not be where the trace was: a profile below
  // .config/mozilla and the Snap's own folder both lead to ~/.mozilla/native-messaging-hosts. An
  // empty manifests field turns the row into one where registration must fail.
  const struct {
    std::string name;
    std::string folder;   // below HOME, made by the browser
    std::string program;  // on PATH
    std::string browser;
    std::string manifests;  // below HOME; empty: nothing written
    std::string says;
  } cases[] = {
      {"fresh XDG Firefox profile", ".config/mozilla/firefox/abc.default-release", "", "firefox",
       ".mozilla/native-messaging-hosts", "firefox: registered"},
      {"Firefox installed, never started", "", "firefox-esr", "firefox",
       ".mozilla/native-messaging-hosts", "firefox: registered"},
      {"Snap Firefox", "snap/firefox/common", "", "firefox", ".mozilla/native-messaging-hosts",
       "firefox (Snap): registered"},
      {"Chromium installed, never started", "", "chromium", "chromium",
       ".config/chromium/NativeMessagingHosts", "chromium: registered"},
      {"Chrome installed, never started", "", "google-chrome-stable", "chrome",
       ".config/google-chrome/NativeMessagingHosts", "chrome: registered"},
      {"Brave profile", ".config/BraveSoftware/Brave-Browser/Default", "", "brave",
       ".config/BraveSoftware/Brave-Browser/NativeMessagingHosts", "brave: registered"},
      {"Edge installed, never started", "", "microsoft-edge", "edge",
       ".config/microsoft-edge/NativeMessagingHosts", "edge: registered"},
      {"Vivaldi installed, never started", "", "vivaldi-stable", "vivaldi",
       ".config/vivaldi/NativeMessagingHosts", "vivaldi: registered"},
      {"Snap Chromium", "snap/chromium/common", "", "chromium", "",
       "chromium (Snap): found (" + (home() / "snap/chromium").string() +
           "); a Snap of Chromium starts hosts inside its confinement"},
      {"Flatpak Firefox", ".var/app/org.mozilla.firefox/.mozilla", "", "firefox", "",
       "firefox (Flatpak org.mozilla.firefox): found (" +
           (home() / ".var/app/org.mozilla.firefox").string() +
           "), not registered: a Flatpak browser needs kuv-register --flatpak"},
      {"Flatpak Chromium", ".var/app/org.chromium.Chromium/config", "", "chromium", "",
       "chromium (Flatpak org.chromium.Chromium): found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the home folder and the PATH folder are emptied for each row. A profile or program left
    // over from the row before would be a second trace, and the row could pass without its own
    // trace being recognised.
    fs::remove_all(home());
    fs::remove_all(programs());
    fs::create_directories(home());
    fs::create_directories(programs());
    if (!c.folder.empty()) {
      fs::create_directories(home() / c.folder);
    }
    if (!c.program.empty()) {
      installProgram(c.program);
    }
    // The browser is named explicitly, so the output concerns this one alone and a run that cannot
    // register it has nothing else to succeed with; that is what makes status 1 certain for the
    // rows without manifests.
    const auto r = run({"--browser", c.browser});
    EXPECT_TRUE(contains(r.out, c.says)) << r.out;
    // For these rows the browser was found and yet not registered. This ends with status 1 and a
    // pointer to the explanation on standard output, and the ordinary Firefox and Chromium folders
    // must not be made as a second best.
    if (c.manifests.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "kuv-register: no browser was registered (see above)\n");
      EXPECT_FALSE(fs::exists(home() / ".mozilla"));
      EXPECT_FALSE(fs::exists(home() / ".config/chromium"));
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readJson(home() / c.manifests / "com.tamsory.kuv.native.json")["path"],
              (userFolder() / "kuv-native-host").string());
  }
}

// kuv-register is started here from an installed layout below a prefix that a user may not change.
// Its choices, links and manifests have to land in the user's own folders, and the link must lead
// to the host installed below that prefix, not to the one in the build folder.
TEST_F(Register, AUserWhoIsNotRootRegistersThroughTheirOwnFolderAndNothingLandsBelowThePrefix) {
  const auto program = installedRegister(/*withExtensionHost=*/false);
  const auto prefix = root() / "usr";
  // Where an older `kuv-register --system --app` wrote the choice for every user.
  writeFile(prefix / "lib/kuv-helpers/app-path.txt", "/opt/Other.app\n");
  // The snapshot is taken after the old app-path.txt is written and before the run. The old file
  // is therefore part of the comparison: changing or removing it counts as writing below the
  // prefix just as adding a file does.
  const auto before = snapshot(prefix);
  fs::create_directories(home() / ".config/mozilla/firefox");  // a fresh Firefox profile
  installProgram("chromium");                                  // never started
  const auto app = home() / "Apps/KUV.app";
  writeFile(app / "Contents/Info.plist",
            R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>CFBundleShortVersionString</key><string>7.7</string></dict></plist>
)");

  const auto r = run({"--app", app.string()}, program);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(snapshot(prefix), before) << "a user's registration wrote below the prefix";

  // The file holds the application's path and one newline, nothing else. The host started further
  // down reads it back, and the version in its reply tells whether it read this file or the one
  // below the prefix.
  EXPECT_EQ(readFile(userFolder() / "app-path.txt"), app.string() + "\n");
  const auto link = userFolder() / "kuv-native-host";
  EXPECT_EQ(fs::read_symlink(link), prefix / "lib/kuv-helpers/kuv-native-host");
  struct stat info {};
  // lstat describes the folder itself and would not follow a link to somewhere else. The test runs
  // as root, so an owner of kUser shows that the registration really ran as the user and that no
  // part of the folder was made with root's identity.
  ASSERT_EQ(::lstat(userFolder().c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, kUser);
  for (const auto& folder : {firefoxFolder(), chromiumFolder()}) {
    EXPECT_EQ(readJson(folder / "com.tamsory.kuv.native.json")["path"], link.string());
    // kuv-extension-host is not installed in this layout: no manifest may point at it.
    EXPECT_FALSE(fs::exists(folder / "com.tamsory.kuv.extension.json"));
  }
  EXPECT_TRUE(contains(r.out, "skipped com.tamsory.kuv.extension: " +
                                  (prefix / "lib/kuv-helpers/kuv-extension-host").string() +
                                  " does not exist"))
      << r.out;

  // Started through the link as Firefox starts it, the installed host reads
  // the user's app-path.txt: its version is the user's application's.
  kuv::test::SpawnOptions browser;
  // The test process is root, so setpriv first changes user and group, drops the extra groups and
  // then starts the link. Run as root, the host could read files that the user cannot, and the
  // reply would prove less. What follows the link is what Firefox passes: the manifest's path and
  // the add-on's ID.
  browser.program = "/usr/bin/setpriv";
  browser.args = {"--reuid=" + std::to_string(kUser),
                  "--regid=" + std::to_string(kUser),
                  "--clear-groups",
                  "--",
                  link.string(),
                  (firefoxFolder() / "com.tamsory.kuv.native.json").string(),
                  "kuv@tamsory.com"};
  // HOME is what leads the host to the user's folder and so to app-path.txt. DISPLAY is removed,
  // which leaves the host no X display of the machine to ask about a held key, and the reply
  // expected below has optionPressed false.
  browser.env = {{"HOME", home().string()}};
  browser.unsetEnv = {"DISPLAY"};
  auto host = kuv::test::Subprocess::spawn(browser);
  ASSERT_TRUE(host);
  ASSERT_TRUE(host->writeStdin(kuv::test::frame(R"({"action":"option-state-v20"})")));
  const auto reply = kuv::test::readFrame(*host, 20s);
  ASSERT_TRUE(reply);
  // The version 7.7 stands only in the Info.plist of the application in the user's home. The path
  // below the prefix names /opt/Other.app, so the reply shows that the user's own choice is the
  // one that counts.
  EXPECT_EQ(json::parse(*reply),
            json({{"ok", true}, {"optionPressed", false}, {"helperVersion", "7.7"}}));
  // Closing its input is how a browser tells a native host to stop. The host has to leave by
  // itself with status 0; the 20 seconds are the limit for that, not a pause.
  host->closeStdin();
  EXPECT_EQ(host->wait(20s), 0);

  // Without --app, a user who has none of their own gets no file and no
  // link: the hosts read the administrator's choice from /etc/kuv-helpers.
  fs::remove(userFolder() / "app-path.txt");
  // app-path.txt was removed just above, so this run starts without a choice of the user's. The
  // check after it uses symlink_status, which also sees a link whose target is missing; exists()
  // on the plain path would report such a link as absent.
  ASSERT_EQ(run({}, program).status, 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(userFolder() / "app-path.txt")));
}

// --list joins two facts: what the manifest names and whether that path exists now. The test looks
// at both, first with everything in place and then with the link removed under an unchanged
// manifest.
TEST_F(Register, ListShowsWhereEachHostIsRegisteredAndWhetherItStillExists) {
  installBrowsers();
  ASSERT_EQ(run({}).status, 0);
  const auto host = userFolder() / "kuv-native-host";

  auto listed = run({"--list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // The line is kept without its ending because it serves twice: first with "(exists)", and after
  // the link is removed with "(missing: run kuv-register again)". Manifest path and host path must
  // be the same both times.
  const auto line = "chromium: com.tamsory.kuv.native: " +
                    (chromiumFolder() / "com.tamsory.kuv.native.json").string() + " -> " +
                    host.string();
  EXPECT_TRUE(contains(listed.out, line + " (exists)\n")) << listed.out;
  EXPECT_TRUE(
      contains(listed.out, "firefox: com.tamsory.kuv.extension: " +
                               (firefoxFolder() / "com.tamsory.kuv.extension.json").string()))
      << listed.out;
  EXPECT_TRUE(contains(listed.out,
                       "not found for this user: chrome, brave, edge, vivaldi, librewolf, "
                       "waterfox, floorp, zen, thorium, ungoogled-chromium\n"))
      << listed.out;

  // Host names pick the manifests to show; one is known where any browser has it.
  writeFile(firefoxFolder() / "org.other.json", "{}");
  // Only Chromium is listed, yet org.other has its manifest in Firefox's folder. The name is
  // accepted because some browser has it, and is then reported as not registered with the browser
  // chosen. A name that no browser has would be more likely a typing error.
  listed = run({"--list", "--browser", "chromium", "com.tamsory.kuv.extension", "org.other"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_FALSE(contains(listed.out, "com.tamsory.kuv.native")) << listed.out;
  EXPECT_TRUE(contains(listed.out, "chromium: com.tamsory.kuv.extension: ")) << listed.out;
  EXPECT_TRUE(contains(listed.out, "chromium: org.other: not registered\n")) << listed.out;

  // This removes the link, not the installed program. The manifest now names a path that leads
  // nowhere, which is the state --list must call missing.
  fs::remove(host);
  listed = run({"--list"});
  EXPECT_TRUE(contains(listed.out, line + " (missing: run kuv-register again)\n")) << listed.out;
}

// Uninstalling runs three times: for one browser, for the rest while a file of the user's lies in
// the folder, and once more after that file is gone. The folder with the links may go only in the
// last of these, when no manifest needs it and nothing foreign is in it.
TEST_F(Register, UninstallRemovesOnlyWhatItWrote) {
  installBrowsers();
  ASSERT_EQ(run({}).status, 0);
  // Another program's manifest under our extension-host name, and an unrelated one.
  const auto foreign = firefoxFolder() / "com.tamsory.kuv.extension.json";
  // This manifest is valid and carries the very file name and host name that kuv-register uses;
  // the description and the program are someone else's. Going by the name alone would delete it,
  // so the content has to decide.
  const std::string foreignText =
      R"({"name":"com.tamsory.kuv.extension","description":"someone else","path":"/opt/other/host","type":"stdio","allowed_extensions":["x@y"]})";
  fs::remove(foreign);
  writeFile(foreign, foreignText);
  writeFile(chromiumFolder() / "org.other.json", "{}");

  // One browser at a time: the per-user folder still serves the others.
  auto r = run({"--uninstall", "--browser", "chromium"});
  // Firefox's manifests still name the links in the user's folder. Removing the links together
  // with Chromium's manifests would leave Firefox with hosts that cannot start, hence the check
  // that the link is still there.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(chromiumFolder() / "com.tamsory.kuv.native.json"));
  EXPECT_TRUE(fs::exists(firefoxFolder() / "com.tamsory.kuv.native.json"));
  EXPECT_TRUE(fs::is_symlink(userFolder() / "kuv-native-host"));

  writeFile(userFolder() / "notes.txt", "mine");
  r = run({"--uninstall"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(chromiumFolder() / "com.tamsory.kuv.extension.json"));
  EXPECT_FALSE(fs::exists(firefoxFolder() / "com.tamsory.kuv.native.json"));
  // The text is compared in full, so rewriting the foreign manifest would fail as well as deleting
  // it. The output must also say that it was left, or the user would take the host name for free.
  EXPECT_EQ(readFile(foreign), foreignText);
  EXPECT_TRUE(fs::exists(chromiumFolder() / "org.other.json"));
  EXPECT_TRUE(contains(r.out, "left " + foreign.string() + " alone: not written by kuv-register"))
      << r.out;
  // The links and app-path.txt went; a file of the user's own kept the folder.
  EXPECT_FALSE(fs::exists(fs::symlink_status(userFolder() / "kuv-native-host")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(userFolder() / "app-path.txt")));
  EXPECT_EQ(readFile(userFolder() / "notes.txt"), "mine");
  EXPECT_TRUE(contains(r.out, "kept " + userFolder().string())) << r.out;

  fs::remove(userFolder() / "notes.txt");
  // No manifest of kuv-register's own is left at this point. The run has to succeed all the same
  // and take away the folder that the previous run kept because of notes.txt. Firefox is absent
  // from the list of browsers with nothing registered, since the foreign manifest still lies
  // there.
  r = run({"--uninstall"});
  // Firefox still has the other program's manifest.
  EXPECT_TRUE(contains(r.out,
                       "nothing registered with: chrome, chromium, brave, edge, vivaldi, "
                       "librewolf, waterfox, floorp, zen, thorium, ungoogled-chromium\n"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "removed " + userFolder().string() + "\n")) << r.out;
  EXPECT_FALSE(fs::exists(userFolder()));
}

// A browser refuses a manifest with a raw NUL in it, whatever comes before:
// such a file is not one that kuv-register wrote, so it stays.
TEST_F(Register, UninstallLeavesAManifestWithANulAlone) {
  installBrowsers();
  ASSERT_EQ(run({"--browser", "chromium"}).status, 0);
  const auto file = chromiumFolder() / "com.tamsory.kuv.native.json";
  // The NUL is added as a string of length one, because a NUL inside a literal would end the
  // literal when it is appended. Everything in front of it is still the valid manifest, so code
  // that stopped reading at the NUL would take the file for its own and delete it.
  const std::string spoiled = readFile(file) + std::string(1, '\0') + "garbage";
  fs::remove(file);
  writeFile(file, spoiled);

  const auto r = run({"--uninstall", "--browser", "chromium"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(fs::exists(file)) << r.out;
  // Both sides are std::string, which compares by length, so the NUL and the text after it take
  // part in the comparison. Removing only the garbage and keeping the manifest would fail here.
  EXPECT_EQ(readFile(file), spoiled);
}

// Opening a file for writing by its name follows a symbolic link. The manifest has to replace the
// name itself instead, so afterwards a regular file stands where the link was, and what the link
// led to keeps its content.
TEST_F(Register, ReplacingAManifestNeverWritesThroughAPlantedLink) {
  installBrowsers();
  // The folder is made by the test because the link has to be in place before the first
  // registration; otherwise kuv-register would meet an empty folder and the case would not arise.
  fs::create_directories(chromiumFolder());
  const auto target = root() / "precious.txt";
  writeFile(target, "keep me");
  fs::create_symlink(target, chromiumFolder() / "com.tamsory.kuv.native.json");

  ASSERT_EQ(run({"--browser", "chromium"}).status, 0);
  EXPECT_EQ(readFile(target), "keep me");
  EXPECT_FALSE(fs::is_symlink(chromiumFolder() / "com.tamsory.kuv.native.json"));
  EXPECT_EQ(readJson(chromiumFolder() / "com.tamsory.kuv.native.json")["type"], "stdio");
}

TEST_F(Register, BadCommandLinesExitWithStatus2AndOneLineSayingWhy) {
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
      {{"--list", "--uninstall"}, "only one of --list, --check and --uninstall"},
      {{"--check", "--list"}, "only one of --list, --check and --uninstall"},
      {{"--system=yes"}, "--system takes no value"},
      {{"--grant"}, "--grant goes with --flatpak"},
      {{"--list", "--flatpak", "--grant"}, "--grant goes with --flatpak"},
      {{"install"}, "unknown argument \"install\" (host names go with --list"},
      {{"--list", "Not.A.Host"}, "unknown argument \"Not.A.Host\""},
      {{"--lst"}, "unknown argument \"--lst\""},
      {{"--list", "firefox"},
       "\"firefox\" is a browser, not a host name: did you mean --browser firefox?"},
  };
  // Errors in the command line end with status 2 and keep standard output empty, unlike refusals
  // and failed registrations, which use status 1. Scripts can tell the two apart, so a new check
  // must choose between them deliberately.
  for (const auto& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.out, "");
    // Standard error holds exactly two lines: the reason and the pointer to --help. It is cut at
    // the first newline, so the message must stand in the first part and the second must match in
    // full. The assertion comes first because newline + 1 would wrap to 0 if there were none.
    const auto newline = r.err.find('\n');
    ASSERT_NE(newline, std::string::npos) << r.err;
    EXPECT_TRUE(r.err.starts_with("kuv-register: ")) << r.err;
    EXPECT_TRUE(contains(r.err.substr(0, newline), c.message)) << r.err;
    EXPECT_EQ(r.err.substr(newline + 1), "Try 'kuv-register --help'.\n") << r.err;
  }
  // These come after the loop, so one case that wrote anything fails them. They mean something
  // because installBrowsers() ran at the start: a command line accepted by mistake would have
  // found browsers to register.
  EXPECT_FALSE(fs::exists(chromiumFolder()));
  EXPECT_FALSE(fs::exists(firefoxFolder()));
  EXPECT_FALSE(fs::exists(userFolder()));
}

TEST_F(Register, HelpAndVersionGoToStandardOutputAndTheHelpFitsATerminal) {
  for (const char* flag : {"--help", "-h"}) {
    // The unknown browser after the flag would normally end with status 2. Help has to win over
    // it, since a person with a wrong command line is the one who needs the help.
    const auto help = run({flag, "--browser", "nonsense"});
    EXPECT_EQ(help.status, 0) << flag;
    EXPECT_EQ(help.err, "");
    EXPECT_TRUE(help.out.starts_with("usage: kuv-register ")) << help.out;
    for (const char* option : {"--list", "--check", "--uninstall", "--flatpak", "--grant",
                               "--system", "--app", "HOST-NAME"}) {
      EXPECT_TRUE(contains(help.out, option)) << option;
    }
    // The text is walked line by line. end is the position of the newline, so end - start is the
    // width without it: 80 characters pass and 81 do not. start then moves one past the newline to
    // the next line.
    std::size_t start = 0;
    while (start < help.out.size()) {
      const auto end = help.out.find('\n', start);
      EXPECT_LE(end - start, 80U) << help.out.substr(start, end - start);
      start = end + 1;
    }
  }
  const auto version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.out.starts_with("kuv-register ")) << version.out;
  // Exactly one newline, with the text starting with the program's name, makes this a single line
  // that a script can read without further cutting.
  EXPECT_EQ(std::count(version.out.begin(), version.out.end(), '\n'), 1);
  EXPECT_EQ(version.err, "");
}

// The bash completion as an interactive shell uses it: sourced, then asked
// for the words that fit what has been typed.
TEST_F(Register, BashCompletionOffersFlagsBrowsersAndHostNames) {
  const auto script = std::string(KUV_SOURCE_DIR) + "/completions/kuv-register";
  // The offers depend on what came before the last word. After --browser they are browser names,
  // after --list or --check host names, even with another option and its value in between, while a
  // bare "com" gets nothing because host names go with those two actions. An option with a free
  // value, such as --origin, offers nothing either.
  const struct {
    std::string line;  // the words typed, the last one being completed
    std::string offered;
  } cases[] = {
      {"kuv-register --br", "--browser\n"},
      {"kuv-register --browser ch", "chrome\nchromium\n"},
      {"kuv-register --browser f", "firefox\nfloorp\n"},
      {"kuv-register --list com.tamsory.kuv.e", "com.tamsory.kuv.extension\n"},
      {"kuv-register --check --browser edge com",
       "com.tamsory.kuv.native\ncom.tamsory.kuv.extension\n"},
      {"kuv-register com", ""},
      {"kuv-register --u", "--uninstall\n"},
      {"kuv-register --native-host-name com.tamsory.kuv.n", "com.tamsory.kuv.native\n"},
      {"kuv-register --origin ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    kuv::test::SpawnOptions bash;
    bash.program = "/bin/bash";
    // With bash -c the first argument after the text becomes $0, here the completion script, and
    // the next $1, the typed line. read splits the line and loses a trailing blank, so an empty
    // word is added for it: "kuv-register --origin " becomes three words with COMP_CWORD 2. printf
    // is skipped for an empty reply because it would still print one blank line.
    bash.args = {
        "-c",
        "source \"$0\"\ncomplete -p kuv-register\nread -r -a COMP_WORDS <<< \"$1\"\n"
        "[[ $1 == *' ' ]] && COMP_WORDS+=('')\nCOMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))\n"
        "_kuv_register\n[[ ${#COMPREPLY[@]} -eq 0 ]] || printf '%s\\n' \"${COMPREPLY[@]}\"\n",
        script, c.line};
    const auto r = kuv::test::runToExit(bash, 30s);
    EXPECT_EQ(r.status, 0) << r.err;
    // The first line comes from complete -p and shows that sourcing the script tied the function
    // to the command. The test then calls the function itself, so without this line a script that
    // defines it but never registers it would pass.
    EXPECT_EQ(r.out, "complete -F _kuv_register kuv-register\n" + c.offered);
  }
}

// The system-wide folders of the two browsers Debian ships, each replaced by
// an empty tmpfs in a mount namespace of the test's own, so the machine's
// /etc and /usr stay untouched.
TEST_F(Register, SystemScopeWritesTheSystemFoldersAndLeavesTheUsersAlone) {
  installBrowsers();
  // A file system can only be mounted on a folder that exists. Checking here gives a message that
  // names the missing folder, where the script would merely end with a failed mount.
  for (const char* folder : {"/etc/chromium", "/usr/lib/mozilla"}) {
    ASSERT_TRUE(fs::is_directory(folder)) << folder << ": the install script installs the browser";
  }
  const auto program = kuv::test::binaryPath("kuv-register").string();
  // The first value of the list becomes $0 in the script. With set -e the first failing command
  // ends it, so status 0 vouches for both mounts, the registration, both manifests and the
  // removal. The closing ls -A prints only the two folder headings when nothing was left behind.
  auto options = kuv::test::privateMountsScript(
      "set -eu\n"
      "mount -t tmpfs tmpfs /etc/chromium\n"
      "mount -t tmpfs tmpfs /usr/lib/mozilla\n"
      "\"$0\" --system --browser chromium --browser firefox --browser edge\n"
      "echo ---\n"
      "cat /etc/chromium/native-messaging-hosts/com.tamsory.kuv.native.json\n"
      "cat /usr/lib/mozilla/native-messaging-hosts/com.tamsory.kuv.extension.json\n"
      "echo ---\n"
      "\"$0\" --system --uninstall\n"
      "ls -A /etc/chromium /usr/lib/mozilla\n",
      {program});
  // HOME is still the test's home with its installed browsers. If --system also touched the
  // folders of the user, the three checks at the end would find the traces there.
  options.env = {{"HOME", home().string()}};
  const auto r = kuv::test::runToExit(options, 60s);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "skipped, not installed system-wide: edge\n")) << r.out;
  // The two "---" lines fence off the manifests. Each separator is four characters with its
  // newline, so the search for the second starts at first + 4 and the length subtracts the same
  // four.
  const auto first = r.out.find("---\n");
  const auto second = r.out.find("---\n", first + 4);
  ASSERT_NE(second, std::string::npos) << r.out;
  const auto manifests = r.out.substr(first + 4, second - first - 4);
  // The manifests stand one after the other without a separator. They contain no nested objects,
  // so a closing brace, a newline and an opening brace occur only between them. brace points at
  // the closing one: brace + 2 takes it and its newline into the first part, and the second starts
  // at its opening brace.
  const auto brace = manifests.find("}\n{");
  ASSERT_NE(brace, std::string::npos) << manifests;
  // System-wide manifests name the installed host directly. The links of the per-user registration
  // lie in the home of one user, which other users could not rely on.
  EXPECT_EQ(json::parse(manifests.substr(0, brace + 2))["path"],
            kuv::test::binaryPath("kuv-native-host").string());
  EXPECT_EQ(json::parse(manifests.substr(brace + 2))["allowed_extensions"],
            json({"kuv@tamsory.com"}));
  // The manifest folders it made went with --uninstall, and the user's were never touched.
  EXPECT_TRUE(r.out.ends_with("/etc/chromium:\n\n/usr/lib/mozilla:\n")) << r.out;
  EXPECT_FALSE(fs::exists(chromiumFolder()));
  EXPECT_FALSE(fs::exists(firefoxFolder()));
  EXPECT_FALSE(fs::exists(userFolder()));
}

TEST_F(Register, CheckStartsEachHostAsItsBrowserDoesAndSaysWhyOneDoesNotAnswer) {
  installBrowsers();
  ASSERT_EQ(run({}).status, 0);
  // A plain --check covers all that is registered: two browsers with two hosts each make the four
  // results that the loop expects, and the "1 of 4" in the failure summary further down counts the
  // same four.
  auto r = run({"--check"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char* browser : {"chromium", "firefox"}) {
    for (const char* name : {"com.tamsory.kuv.native", "com.tamsory.kuv.extension"}) {
      EXPECT_TRUE(contains(r.out, std::string(browser) + ": " + name + ": ok\n")) << r.out;
    }
  }

  // A stand-in under the host's name records how it was started and runs the real host.
  const auto spy = root() / "spy/kuv-native-host";
  const auto recorded = scratch() / "arguments";
  // The spy writes its arguments one to a line and then replaces itself with the real host.
  // --check therefore still gets a proper answer and says ok, while the file tells what it passed.
  writeFile(spy,
            "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + recorded.string() + "'\nexec '" +
                kuv::test::binaryPath("kuv-native-host").string() + "' \"$@\"\n",
            0755);
  // Only the path changes; name, type and the allowed list stay as kuv-register wrote them. What
  // --check then reports is caused by the program alone and not by a manifest it would reject for
  // another reason.
  const auto pointAt = [this](const fs::path& manifest, const fs::path& host) {
    auto content = readJson(manifest);
    content["path"] = host.string();
    writeFile(manifest, content.dump());
  };
  const auto chromiumNative = chromiumFolder() / "com.tamsory.kuv.native.json";
  const auto firefoxNative = firefoxFolder() / "com.tamsory.kuv.native.json";
  pointAt(chromiumNative, spy);
  r = run({"--check", "--browser", "chromium", "com.tamsory.kuv.native"});
  EXPECT_EQ(r.out, "chromium: com.tamsory.kuv.native: ok\n");
  // Chromium passes a single argument, the extension's origin. The registration ran without
  // --origin, so this is the built-in origin that went into the manifest.
  EXPECT_EQ(readFile(recorded), "chrome-extension://noafpmgiiljgembdnbafhgipolaifbch/\n");
  pointAt(firefoxNative, spy);
  r = run({"--check", "--browser", "firefox", "com.tamsory.kuv.native"});
  EXPECT_EQ(r.out, "firefox: com.tamsory.kuv.native: ok\n");
  // Firefox passes two arguments: the path of the manifest it read and the ID of the add-on.
  // --check must copy this difference between the browsers, because a host may decide by its
  // arguments who is calling.
  EXPECT_EQ(readFile(recorded), firefoxNative.string() + "\nkuv@tamsory.com\n");

  const auto broken = root() / "broken/kuv-native-host";
  // Replies carry their length in four bytes before the JSON. \005 announces the five letters of
  // hello, a well-framed message that is not JSON. \014 is octal for 12, the length of
  // {"ok":false}, which is JSON but not the expected answer. The last row sleeps 120 seconds, far
  // beyond the 15 that --check waits.
  const struct {
    std::string name;
    std::string script;  // empty: no file at all
    mode_t mode;
    std::string says;
  } cases[] = {
      {"missing", "", 0755, "missing program " + broken.string() + ": run kuv-register again"},
      {"not executable", "exit 0\n", 0644, "not executable: " + broken.string()},
      {"ends without a reply", "echo 'cannot open display' >&2\nexit 3\n", 0755,
       "no reply (exit status 3): cannot open display"},
      {"not JSON", "printf '\\005\\000\\000\\000hello'\n", 0755, "bad reply: hello"},
      {"not the answer", "printf '\\014\\000\\000\\000{\"ok\":false}'\n", 0755,
       "bad reply: {\"ok\":false}"},
      {"never answers", "exec /bin/sleep 120\n", 0755, "no reply within 15 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(broken);
    // An empty script means that no file is written. Since the one from the row before was just
    // removed, and removing a file that is not there is no error, this is how the "missing" row
    // gets its missing program.
    if (!c.script.empty()) {
      writeFile(broken, "#!/bin/sh\n" + c.script, c.mode);
    }
    pointAt(firefoxNative, broken);
    r = run({"--check"});
    // One host that does not answer makes the whole check fail, but it must not cut the check
    // short. The extension host of the same browser is still reported ok, and the summary counts
    // one of four, as Chromium's manifest keeps naming the spy that answers.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "firefox: com.tamsory.kuv.native: " + c.says + "\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "firefox: com.tamsory.kuv.extension: ok\n")) << r.out;
    EXPECT_EQ(r.err, "kuv-register: 1 of 4 registered hosts did not answer\n");
  }
}

TEST_F(SandboxedBrowsers, EachFlatpakGetsAManifestAndLauncherInItsOwnFolderOnlyWhenAsked) {
  const struct {
    std::string app;
    std::string browser;
    std::string manifests;  // below ~/.var/app/<app>
  } cases[] = {
      {"org.mozilla.firefox", "firefox", ".mozilla/native-messaging-hosts"},
      {"org.chromium.Chromium", "chromium", "config/chromium/NativeMessagingHosts"},
      {"com.google.Chrome", "chrome", "config/google-chrome/NativeMessagingHosts"},
      {"com.brave.Browser", "brave", "config/BraveSoftware/Brave-Browser/NativeMessagingHosts"},
      {"com.microsoft.Edge", "edge", "config/microsoft-edge/NativeMessagingHosts"},
      {"com.vivaldi.Vivaldi", "vivaldi", "config/vivaldi/NativeMessagingHosts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app);
    // The home is emptied for each app, so its folder below ~/.var/app is the only trace of a
    // browser. A run without options therefore finds this one Flatpak and nothing that it could
    // register in the ordinary way.
    fs::remove_all(home());
    fs::create_directories(home() / ".var/app" / c.app);
    const auto appFolder = home() / ".var/app" / c.app;
    const auto label = c.browser + " (Flatpak " + c.app + "): ";

    // Without --flatpak the browser is only reported. This counts as failure, since nothing got
    // registered, and the app's folder must stay completely empty: not even a folder may be
    // prepared there.
    auto r = run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, label + "found (" + appFolder.string() +
                                    "), not registered: a Flatpak browser needs kuv-register "
                                    "--flatpak\n"))
        << r.out;
    EXPECT_EQ(snapshot(appFolder), std::set<std::string>()) << "reported, not touched";

    r = run({"--flatpak"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The manifest names a launcher inside the app's folder, because that folder is visible from
    // within the sandbox. The launcher hands over to the user's link outside, so the chain is
    // manifest, launcher, link, installed host.
    const auto launcher = appFolder / "kuv-helpers/kuv-native-host";
    EXPECT_EQ(readJson(appFolder / c.manifests / "com.tamsory.kuv.native.json")["path"],
              launcher.string());
    EXPECT_EQ(readJson(appFolder / c.manifests / "com.tamsory.kuv.extension.json")["path"],
              (appFolder / "kuv-helpers/kuv-extension-host").string());
    const auto script = readFile(launcher);
    // flatpak-spawn --host starts the command outside the sandbox. The path of the link stands in
    // single quotes and the browser's own arguments follow as "$@", which keeps each of them one
    // word. exec leaves no shell waiting between browser and host.
    EXPECT_TRUE(script.ends_with("\nexec flatpak-spawn --host '" +
                                 (userFolder() / "kuv-native-host").string() + "' \"$@\"\n"))
        << script;
    EXPECT_TRUE(contains(r.out, label +
                                    "to let it start the hosts, run:\n"
                                    "    flatpak override --user "
                                    "--talk-name=org.freedesktop.Flatpak " +
                                    c.app + "\n" + label + "this lets "))
        << r.out;
    // The log exists only once the flatpak command on the test's PATH was called, so its absence
    // is fine and is tested before reading. Other calls are allowed; just an override, which would
    // change the permissions of the app, is not.
    EXPECT_FALSE(fs::exists(flatpakLog()) && contains(readFile(flatpakLog()), "override"))
        << "the permission is never given unasked";
    // Only the sandbox's folder was written: no ordinary install was there.
    EXPECT_FALSE(fs::exists(home() / ".mozilla"));
    EXPECT_FALSE(fs::exists(home() / ".config"));
  }
}

TEST_F(SandboxedBrowsers, AGrantedFlatpakReachesTheHostsThroughItsLauncherAndUninstallTakesItAway) {
  const auto app = home() / ".var/app/org.mozilla.firefox";
  fs::create_directories(app / ".mozilla");  // as Firefox leaves it once it ran
  // With --grant kuv-register itself runs the flatpak override that it otherwise prints for the
  // user. The log shows the call with its exact arguments, limited to this user and this one app.
  const auto r = run({"--flatpak", "--grant", "--browser", "firefox"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(readFile(flatpakLog()),
                       "override --user --talk-name=org.freedesktop.Flatpak org.mozilla.firefox\n"))
      << readFile(flatpakLog());
  EXPECT_TRUE(contains(r.out, "granted: flatpak override --user")) << r.out;

  const auto label = std::string("firefox (Flatpak org.mozilla.firefox): ");
  // The manifest has two names: this is where it lies on disk, and the next one is what Firefox
  // sees inside its sandbox. Files are looked for under the first, but what the host receives as
  // its argument must be the second.
  const auto manifest = app / ".mozilla/native-messaging-hosts/com.tamsory.kuv.native.json";
  // Inside its sandbox Firefox finds the app's ~/.mozilla where the real one is.
  const auto seen = home() / ".mozilla/native-messaging-hosts/com.tamsory.kuv.native.json";
  // --check goes the same way as the browser: flatpak run with the launcher as its command, then
  // flatpak-spawn with the user's link. Each of the two commands keeps a log, so both halves of
  // the way can be compared, including the arguments that must arrive unchanged at the end.
  auto checked = run({"--check"});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_TRUE(contains(checked.out, label + "com.tamsory.kuv.native: ok\n")) << checked.out;
  EXPECT_TRUE(contains(checked.out, label + "com.tamsory.kuv.extension: ok\n")) << checked.out;
  // Inside the sandbox, as Firefox starts it, with the path it passes; outside
  // it, the user's link to the host.
  EXPECT_TRUE(contains(readFile(flatpakLog()),
                       "run --command=" + (app / "kuv-helpers/kuv-native-host").string() +
                           " org.mozilla.firefox " + seen.string() + " kuv@tamsory.com\n"))
      << readFile(flatpakLog());
  EXPECT_TRUE(contains(readFile(spawnLog()), "--host " +
                                                 (userFolder() / "kuv-native-host").string() + " " +
                                                 seen.string() + " kuv@tamsory.com\n"));

  // Without the permission flatpak-spawn cannot reach the host side: the
  // reason, and what to run.
  installSpawn(
      "echo 'Portal call failed: org.freedesktop.DBus.Error.ServiceUnknown' >&2\nexit 1\n");
  // Only the permission to start programs outside is taken away; .mozilla stays among the folders
  // the app keeps. Otherwise the manifest would not be visible to Firefox, and --check would
  // report that instead of the launcher's failure.
  givePermissions(false, ".mozilla;");
  checked = run({"--check"});
  EXPECT_EQ(checked.status, 1);
  EXPECT_TRUE(contains(checked.out,
                       label + "com.tamsory.kuv.native: launcher failed (exit status 1): Portal "
                               "call failed: org.freedesktop.DBus.Error.ServiceUnknown; Firefox "
                               "may not start programs outside its sandbox: run kuv-register "
                               "--flatpak --grant --browser firefox (or: flatpak override --user "
                               "--talk-name=org.freedesktop.Flatpak org.mozilla.firefox)\n"))
      << checked.out;
  // The host the launcher names is gone: found before anything is started.
  givePermissions(true, ".mozilla;");
  // This flatpak-spawn drops its first argument, --host, and runs the rest. The way through the
  // launcher works again, so the removed link is the one thing left to go wrong.
  installSpawn("shift\nexec \"$@\"\n");
  fs::remove(userFolder() / "kuv-native-host");
  checked = run({"--check", "com.tamsory.kuv.native"});
  EXPECT_EQ(checked.status, 1);
  EXPECT_TRUE(contains(checked.out, label + "com.tamsory.kuv.native: missing program " +
                                        (userFolder() / "kuv-native-host").string() +
                                        ", which the launcher starts: run kuv-register again\n"))
      << checked.out;

  // A file that kuv-register did not write now lies beside the launchers. Uninstalling must take
  // the two launchers by name and leave the folder with this file in it.
  writeFile(app / "kuv-helpers/notes.txt", "mine");
  const auto removed = run({"--uninstall"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_FALSE(fs::exists(manifest));
  EXPECT_FALSE(fs::exists(app / "kuv-helpers/kuv-native-host"));
  EXPECT_FALSE(fs::exists(app / "kuv-helpers/kuv-extension-host"));
  EXPECT_EQ(readFile(app / "kuv-helpers/notes.txt"), "mine");
  // The manifest folder was made for the hosts; the app's .mozilla stays.
  EXPECT_FALSE(fs::exists(app / ".mozilla/native-messaging-hosts"));
  EXPECT_TRUE(fs::is_directory(app / ".mozilla"));
  // The permission was set to given again above, so uninstalling reminds the user of it and shows
  // the command that takes it back. Another program of the user's may need the permission, which
  // is why it is worded as a choice.
  EXPECT_TRUE(contains(removed.out,
                       label + "it may still start any program outside its sandbox "
                               "(org.freedesktop.Flatpak); if nothing else of yours needs that, "
                               "take it away with:\n"
                               "    flatpak override --user --no-talk-name=org.freedesktop.Flatpak "
                               "org.mozilla.firefox\n"))
      << removed.out;
}

// The launcher names the host by a path of the user's, which may hold any
// character a shell cares about; the browser's arguments follow it unchanged.
TEST_F(SandboxedBrowsers, TheLauncherKeepsAnOddHostPathAndTheBrowsersArgumentsIntact) {
  fs::create_directories(home() / ".var/app/org.chromium.Chromium");
  // The folder name holds blanks, an apostrophe, a dollar sign, backticks and double quotes. The
  // apostrophe would end a plain single-quoted word, while $HOME and `data` would be expanded
  // inside double quotes, so the launcher needs quoting that withstands both.
  const std::map<std::string, std::string> env{
      {"XDG_DATA_HOME", (scratch() / "Kim's $HOME `data` \"x\"").string()}};
  const auto program = kuv::test::binaryPath("kuv-register");
  // Both runs get the same environment. XDG_DATA_HOME decides where the links to the hosts are, so
  // a --check without it would look in another folder than the one the launcher was written for.
  auto r = run({"--flatpak", "--origin", std::string(kOrigin)}, program, env);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = run({"--check"}, program, env);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out,
                       "chromium (Flatpak org.chromium.Chromium): com.tamsory.kuv.native: "
                       "ok\n"))
      << r.out;
  // The logged command has the folder name character for character, with $HOME and the backticks
  // not expanded. The origin follows as the one argument and the line ends there, so nothing was
  // split off or added.
  EXPECT_TRUE(contains(readFile(spawnLog()), "--host " + env.at("XDG_DATA_HOME") +
                                                 "/kuv-helpers/kuv-native-host " +
                                                 std::string(kOrigin) + "\n"))
      << readFile(spawnLog());
}

// Snap Firefox starts hosts through the desktop's WebExtensions portal:
// --list says whether one answers on the session bus.
TEST_F(SandboxedBrowsers, ListSaysWhetherTheWebExtensionsPortalAnswersForSnapFirefox) {
  fs::create_directories(home() / "snap/firefox/common");
  ASSERT_EQ(run({"--browser", "firefox"}).status, 0);
  const auto label =
      std::string("firefox (Snap): found (") + (home() / "snap/firefox").string() + "); ";

  // The reason in brackets matters: the test's environment has no session bus, which is a
  // different finding from a bus on which no portal answers. The second is produced by
  // listUnder("") below.
  auto r = run({"--list"});
  EXPECT_TRUE(contains(r.out, label + "no WebExtensions portal answers on the session bus (there "
                                      "is no session bus)"))
      << r.out;
  // Registering made ~/.mozilla, which the Snap's portal reads.
  EXPECT_TRUE(contains(r.out, "firefox: com.tamsory.kuv.native: " +
                                  (firefoxFolder() / "com.tamsory.kuv.native.json").string()))
      << r.out;

  // The session bus needs an account in the password database: the bus, the
  // portal and kuv-register run as "nobody", another user who is not root,
  // and only read the user's HOME.
  const auto listUnder = [&](const std::string& portal) {
    handOverToUser();
    auto options = this->options({"--list", "--browser", "firefox"},
                                 kuv::test::binaryPath("kuv-register"), {});
    // The new words go in front of the old arguments. The shell receives kuv-register as $0 and
    // its arguments as "$@", so exec starts it on the new bus once the portal text has run.
    // options.program has to be used here before the next line replaces it.
    options.args.insert(options.args.begin(),
                        {"--dbus-daemon=/usr/bin/dbus-daemon", "--", "/bin/sh", "-c",
                         portal + "exec \"$0\" \"$@\"", options.program});
    options.program = "/usr/bin/dbus-run-session";
    // The change of user is wrapped around the finished command, so the bus, the portal and
    // kuv-register all run as the same user. Wrapping before dbus-run-session was put in place
    // would leave the bus itself running as root.
    options = kuv::test::asUser(options, kNobody);
    return kuv::test::runToExit(options, 60s);
  };
  r = listUnder("");
  EXPECT_TRUE(contains(r.out, label + "no WebExtensions portal answers on the session bus ("))
      << r.out;
  EXPECT_FALSE(contains(r.out, "there is no session bus")) << r.out;

  const auto ready = scratch() / "portal-ready";
  // The named pipe lets the shell wait for the portal: read blocks until the portal, started in
  // the background, has written its line. Without it --list could ask before the portal has its
  // place on the bus, and the test would pass or fail by chance.
  ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
  handOverToUser();
  // The pipe was made with mode 0600, but the shell that opens it at both ends runs as kNobody,
  // who does not own it. The wider mode comes after the hand-over, so it is set on the pipe in its
  // final ownership.
  fs::permissions(ready, fs::perms::all);
  r = listUnder("/usr/bin/python3 '" + std::string(KUV_SOURCE_DIR) +
                "/register/tests/web_extensions_portal.py' --ready > '" + ready.string() +
                "' & read started < '" + ready.string() + "'; ");
  EXPECT_TRUE(contains(r.out, label + "the desktop's WebExtensions portal answers (version 1)"))
      << r.out << r.err;
}

// A sandboxed app writes its own folder below ~/.var/app freely, links
// included. A link planted on the way to what kuv-register writes there must
// not carry anything outside: the ordinary browser's manifests and the
// user's links to the hosts stay as they are, and what is refused says so.
TEST_F(SandboxedBrowsers, LinksPlantedInAnAppsFolderAreNeverFollowed) {
  // Each link leads from inside the app's folder to something that the ordinary registration has
  // just written. Following one would overwrite good files with those meant for the sandbox:
  // Firefox's manifests would name a launcher, or, in the last row, the user's links to the hosts
  // would be replaced by launchers of the same file names.
  const struct {
    std::string name;
    std::string app;
    std::string browser;
    std::string ordinary;  // below HOME: the ordinary browser's folder
    std::string link;      // below the app's folder
    fs::path target;       // where the link leads, outside the app's folder
  } cases[] = {
      {"Firefox's manifest folder", "org.mozilla.firefox", "firefox", ".mozilla",
       ".mozilla/native-messaging-hosts", firefoxFolder()},
      {"a folder above it", "org.mozilla.firefox", "firefox", ".mozilla", ".mozilla",
       home() / ".mozilla"},
      {"Chrome's manifest folder", "com.google.Chrome", "chrome", ".config/google-chrome",
       "config/google-chrome/NativeMessagingHosts",
       home() / ".config/google-chrome/NativeMessagingHosts"},
      {"the launcher folder", "org.mozilla.firefox", "firefox", ".mozilla", "kuv-helpers",
       userFolder()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home());
    fs::create_directories(home() / c.ordinary);
    // The ordinary registration comes first, so that the folders the links lead to are filled.
    // Only then is the link planted, and the snapshots after it record the state that all later
    // commands are measured against.
    ASSERT_EQ(run({"--browser", c.browser}).status, 0);
    const auto app = home() / ".var/app" / c.app;
    fs::create_directories((app / c.link).parent_path());
    fs::create_directory_symlink(c.target, app / c.link);
    const auto outside = snapshot(home() / c.ordinary);
    // The user's links to the hosts; the record of the folders made for the
    // user changes with what --uninstall removes.
    const auto hostLinks = [this] {
      // The entries are text that begins with a path, so the record is recognised by its file name
      // with the slash before it and the blank after it. Both ends matter: a longer name that
      // merely contains this one stays in the comparison.
      auto entries = snapshot(userFolder());
      std::erase_if(
          entries, [](const std::string& entry) { return contains(entry, "/made-folders.json "); });
      return entries;
    };
    const auto links = hostLinks();
    // The advice repeats the action and the browser that were asked for, so the user can remove
    // the link and type the same command again. It is built from the action because the four
    // commands below differ in nothing else.
    const auto again = [&](const std::string& action) {
      return "; remove the link " + (app / c.link).string() + " and run kuv-register " + action +
             " --browser " + c.browser + " again\n";
    };

    // The shared part of the refusal says which link stopped the run, where it leads and whose
    // folder it is in. What follows depends on the command: nothing was written, not read, or
    // nothing was removed.
    const auto refused = (app / c.link).string() + " is a link (to " + c.target.string() +
                         "), and kuv-register follows no link inside " + app.string() +
                         ", which the sandboxed app can change; ";
    auto r = run({"--flatpak", "--grant", "--browser", c.browser});
    // The refusal has to come before the first write and before the permission is given. The
    // snapshots show that no file changed, and the missing log shows that flatpak was not even
    // called although --grant was asked for.
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(contains(r.err, refused + "nothing was written" + again("--flatpak --grant")))
        << r.err;
    EXPECT_EQ(snapshot(home() / c.ordinary), outside);
    EXPECT_EQ(hostLinks(), links);
    EXPECT_TRUE(fs::is_symlink(userFolder() / "kuv-native-host"));
    EXPECT_FALSE(fs::exists(flatpakLog())) << "no permission is given for a refused app";
    // Comparing the snapshots shows that nothing changed; this states the rule itself. Each
    // manifest the ordinary browser reads still names a program in the user's own folder: rfind
    // from position 0 gives 0 exactly when the path starts with it.
    for (const auto& manifest : fs::recursive_directory_iterator(home() / c.ordinary)) {
      if (manifest.path().extension() == ".json") {
        EXPECT_EQ(
            readJson(manifest.path())["path"].get<std::string>().rfind(userFolder().string(), 0),
            0U)
            << manifest.path();
      }
    }

    // --list and --check read the manifests, and the folder of the launchers is not on the way to
    // those. In that row there is no link for them to refuse.
    if (c.link != "kuv-helpers") {
      r = run({"--list", "--browser", c.browser});
      EXPECT_TRUE(contains(r.out, refused + "not read" + again("--list"))) << r.out;
      r = run({"--check", "--browser", c.browser});
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(contains(r.out, refused + "not read" + again("--check"))) << r.out;
    }
    // The link stops the removal as well, since deleting through it would delete the ordinary
    // browser's files. The snapshot of the ordinary folder is not compared again, because
    // --uninstall with this browser also covers its ordinary registration.
    r = run({"--uninstall", "--browser", c.browser});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, refused + "nothing was removed" + again("--uninstall"))) << r.err;
    EXPECT_EQ(hostLinks(), links);
    // The log has to go before the next row, whose test for a missing log would otherwise find the
    // calls made by --list, --check or --uninstall in this one.
    fs::remove(flatpakLog());
  }
}

// Nothing outside an app's folder may name a file inside it: the app could
// change what then runs outside its sandbox.
TEST_F(SandboxedBrowsers, NothingOutsideAnAppsFolderNamesOrStartsAFileInsideIt) {
  installBrowsers();
  ASSERT_EQ(run({"--browser", "chromium"}).status, 0);
  const auto app = home() / ".var/app/org.chromium.Chromium";
  const auto marker = scratch() / "ran";
  // The app has put a program of its own where a launcher would be. If it ever runs outside the
  // sandbox the marker file appears, which is what the check after --check looks for.
  writeFile(app / "kuv-helpers/kuv-native-host",
            "#!/bin/sh\n/usr/bin/touch '" + marker.string() + "'\n", 0755);
  const auto manifest = chromiumFolder() / "com.tamsory.kuv.native.json";
  // The ordinary Chromium's manifest is made to name that program. It is otherwise the one
  // kuv-register wrote, so the place of the program is the only reason left to refuse it.
  auto content = readJson(manifest);
  content["path"] = (app / "kuv-helpers/kuv-native-host").string();
  fs::remove(manifest);
  writeFile(manifest, content.dump());
  auto r = run({"--check", "--browser", "chromium", "com.tamsory.kuv.native"});
  EXPECT_EQ(r.status, 1);
  // The output is compared in full. The second part comes from the app's folder itself: it is the
  // trace of a Flatpak Chromium, which is reported as found but was never registered with
  // --flatpak.
  EXPECT_EQ(r.out, "chromium: com.tamsory.kuv.native: " + manifest.string() + " names " +
                       (app / "kuv-helpers/kuv-native-host").string() +
                       ", inside a sandboxed app's folder, which that app can change: not "
                       "started; run kuv-register again\n"
                       "chromium (Flatpak org.chromium.Chromium): found (" +
                       app.string() +
                       "), not registered: a Flatpak browser needs kuv-register --flatpak\n");
  EXPECT_FALSE(fs::exists(marker));

  // The user's host folder, or the ordinary browser's folder, leading into an app's folder.
  r = run({"--browser", "chromium"}, kuv::test::binaryPath("kuv-register"),
          {{"XDG_DATA_HOME", (app / "data").string()}});
  // XDG_DATA_HOME puts the links to the hosts into the app's folder. Manifests outside would then
  // name files that the app can exchange, so the run must stop before writing, even though
  // Chromium itself is ordinary.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, (app / "data/kuv-helpers").string() +
                                  " leads into a sandboxed app's folder, which that app can "
                                  "change; nothing was written"))
      << r.err;
  fs::remove_all(home() / ".mozilla");
  fs::create_directories(home() / ".var/app/org.mozilla.firefox/.mozilla");
  // Here the path looks ordinary and the link hides where it leads: ~/.mozilla is the app's own
  // .mozilla. The place has to be judged after following links, and the message names the link
  // because the path alone would not explain the refusal.
  fs::create_directory_symlink(home() / ".var/app/org.mozilla.firefox/.mozilla",
                               home() / ".mozilla");
  r = run({"--browser", "firefox"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "firefox: " + firefoxFolder().string() +
                                  " leads into a sandboxed app's folder (" +
                                  (home() / ".mozilla").string() + " is a link to " +
                                  (home() / ".var/app/org.mozilla.firefox/.mozilla").string() +
                                  "), which that app can change; nothing was written\n"))
      << r.err;
  EXPECT_FALSE(fs::exists(home() / ".var/app/org.mozilla.firefox/.mozilla/native-messaging-hosts"));
}

// sudo -E, su -p or a sudo that keeps HOME: root with the user's home folder.
TEST_F(Register, RootWithoutSystemIsRefusedAndStartsNothing) {
  installBrowsers();
  ASSERT_EQ(run({}).status, 0);
  const auto marker = scratch() / "ran-as-root";
  const auto host = scratch() / "host";
  writeFile(host, "#!/bin/sh\n/usr/bin/touch '" + marker.string() + "'\n", 0755);
  const auto manifest = chromiumFolder() / "com.tamsory.kuv.native.json";
  auto content = readJson(manifest);
  // The user's manifest now names a script that leaves a marker. A check by root that followed the
  // user's registrations would start it as root, which is the danger behind the refusal.
  content["path"] = host.string();
  fs::remove(manifest);
  writeFile(manifest, content.dump());
  const auto app = scratch() / "My App.app";
  writeFile(app / "Contents/Info.plist",
            R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
            "<key>CFBundleShortVersionString</key><string>2.1</string></dict></plist>\n");
  handOverToUser();
  // The snapshot is taken after the files were handed to the user, so that the change of owner is
  // not taken for a change made by kuv-register. Nothing in the loop may move the home away from
  // this state.
  const auto before = snapshot(home());

  // The refusal names what was asked and offers only the commands that do it,
  // ready to be typed again.
  const struct {
    // Most refusals offer two commands, one for the whole system and one without sudo, both with
    // the arguments that were given. Flatpak browsers and an application that the user can change
    // have no system-wide way, so only the second is offered. The blank in "My App.app" requires
    // quotes for the command to work when typed.
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{},
       "as root, kuv-register registers only with --system: to register for every user, run "
       "sudo kuv-register --system; to register for yourself alone, run kuv-register without "
       "sudo"},
      {{"--check"},
       "as root, kuv-register --check works only with --system: to check the system-wide "
       "registrations, run sudo kuv-register --system --check; to check yours, run kuv-register "
       "--check without sudo"},
      {{"--list", "--browser", "chromium"},
       "as root, kuv-register --list works only with --system: to list the system-wide "
       "registrations, run sudo kuv-register --system --list --browser chromium; to list yours, "
       "run kuv-register --list --browser chromium without sudo"},
      {{"--uninstall"},
       "as root, kuv-register --uninstall works only with --system: to remove the system-wide "
       "registrations, run sudo kuv-register --system --uninstall; to remove yours, run "
       "kuv-register --uninstall without sudo"},
      // --system registers no Flatpak browser, nor a bundle the user can change.
      {{"--flatpak", "--browser", "firefox"},
       "as root, kuv-register registers only with --system, which does not register Flatpak "
       "browsers: to register for yourself, run kuv-register --flatpak --browser firefox "
       "without sudo"},
      {{"--app", app.string()},
       "as root, kuv-register registers only with --system, which needs an application only "
       "root can change, and " +
           scratch().string() + " belongs to uid " + std::to_string(kUser) +
           ": to register for yourself, run kuv-register --app '" + app.string() +
           "' without sudo"},
  };
  // The marker and the snapshot are looked at after each command and not just at the end, so a
  // failure points to the command that caused it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    const auto r = runAsRoot(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kuv-register: " + c.says + "\n");
    EXPECT_FALSE(fs::exists(marker)) << "the user's program ran as root";
    EXPECT_EQ(snapshot(home()), before);
  }
  // Whatever root creates belongs to uid 0. The owner of each entry is therefore a second proof
  // that root wrote nothing here; lstat looks at the links themselves, whose targets may rightly
  // belong to root.
  for (const auto& entry : fs::recursive_directory_iterator(home())) {
    struct stat info {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kUser) << entry.path();
  }
}

TEST_F(Register, AHomeFolderOfSomeoneElseIsRefused) {
  // The test runs as root, so this folder belongs to uid 0, while kuv-register runs as kUser, uid
  // 61717. It contains a Chromium folder, so a browser would be found: the owner of the home is
  // the only reason to stop.
  const auto other = root() / "other-home";
  fs::create_directories(other / ".config/chromium");
  const auto r = run({"--browser", "chromium"}, kuv::test::binaryPath("kuv-register"),
                     {{"HOME", other.string()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kuv-register: the home folder " + other.string() +
                       " belongs to uid 0, not to you (uid 61717): nothing was written; run "
                       "kuv-register as its owner\n");
  EXPECT_FALSE(fs::exists(other / ".config/chromium/NativeMessagingHosts"));
}

// As root, --system --check starts only what root's own manifests, in
// folders only root can change, name.
TEST_F(Register, RootChecksOnlyManifestsAndProgramsOnlyRootCanChange) {
  // Where root can write and the user cannot: the user's folders are not
  // root's to write in the test's user namespace.
  const auto marker = root() / "ran-as-root";
  const auto theirs = scratch() / "their-host";
  writeFile(theirs, "#!/bin/sh\n/usr/bin/touch '" + marker.string() + "'\n", 0755);
  handOverToUser();
  const auto host = kuv::test::binaryPath("kuv-native-host").string();
  // $0 is kuv-register, $1 the user's program and $2 the installed host. The first check meets the
  // wrong program, the second the right program in a folder that anyone can write, the third has
  // both right. There is no set -e, since the refusals must not end the script; its status is that
  // of the last check.
  auto options = kuv::test::privateMountsScript(
      "set -u\n"
      "mount -t tmpfs tmpfs /etc/chromium\n"
      "mkdir /etc/chromium/native-messaging-hosts\n"
      "manifest() { printf '{\"name\":\"com.tamsory.kuv.native\",\"description\":\"x\","
      "\"path\":\"%s\",\"type\":\"stdio\",\"allowed_origins\":[\"%s\"]}' \"$1\" "
      "'chrome-extension://abcdefghijklmnopabcdefghijklmnop/' "
      "> /etc/chromium/native-messaging-hosts/com.tamsory.kuv.native.json; }\n"
      "manifest \"$1\"\n"
      "\"$0\" --system --check --browser chromium com.tamsory.kuv.native\n"
      "manifest \"$2\"\n"
      "chmod 0777 /etc/chromium/native-messaging-hosts\n"
      "\"$0\" --system --check --browser chromium com.tamsory.kuv.native\n"
      "chmod 0755 /etc/chromium/native-messaging-hosts\n"
      "\"$0\" --system --check --browser chromium com.tamsory.kuv.native\n",
      {kuv::test::binaryPath("kuv-register").string(), theirs.string(), host});
  options.env = {{"HOME", home().string()}};
  const auto r = kuv::test::runToExit(options, 60s);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The three results come in the order of the three checks. The owner is shown as uid 65534 and
  // not as kUser because the user's ID has no place in the test's user namespace, where Linux
  // shows such owners under that number.
  EXPECT_EQ(r.out,
            "chromium: com.tamsory.kuv.native: not started as root: " + scratch().string() +
                " belongs to nobody (uid 65534)\n"
                "chromium: com.tamsory.kuv.native: not started as root: its folder is not one "
                "only root can change\n"
                "chromium: com.tamsory.kuv.native: ok\n");
  EXPECT_FALSE(fs::exists(marker)) << "another user's program ran as root";
}

TEST_F(Register, SystemScopeAsAUserSaysItNeedsRoot) {
  // The chosen browser must reappear in the suggested command. Leaving it out would turn a request
  // for Chromium alone into a registration with each browser installed system-wide.
  const auto r = run({"--system", "--browser", "chromium"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "kuv-register: --system changes the system-wide folders, which needs root: run sudo "
            "kuv-register --system --browser chromium\n");
}

// Before anyone registers per user, the package's system-wide manifests are
// what the browser starts: --check shows them.
TEST_F(Register, CheckBeforeRegisteringReportsThePackagesRegistration) {
  installBrowsers();
  // Nothing was registered for this user, so the only manifest for Chromium is the system-wide
  // one. The label says so, because a later per-user registration would be listed under the plain
  // name.
  const auto r = runWithSystemManifest({"--check", "--browser", "chromium"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "chromium (system-wide): com.tamsory.kuv.native: ok\n");

  // With nothing anywhere, the next step.
  const auto none = run({"--check", "--browser", "chromium"});
  // The same command without the system-wide manifest has nothing to check. That is a failure, not
  // an empty success, and the message goes to standard error with the command that comes next.
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err,
            "kuv-register: no host is registered with the chosen browsers: run kuv-register to "
            "register them\n");
}

TEST_F(Register, UninstallRemovesTheEmptyManifestFoldersItMade) {
  // Chromium's own folder is there but not the one for manifests, and of Firefox there is only the
  // program. Both manifest folders are thus made by kuv-register, which is the condition for
  // removing them again.
  fs::create_directories(home() / ".config/chromium");
  installProgram("firefox");  // never started: ~/.mozilla is made for the manifests
  ASSERT_EQ(run({}).status, 0);
  ASSERT_TRUE(fs::is_directory(firefoxFolder()));
  const auto r = run({"--uninstall"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "chromium: removed " + chromiumFolder().string() + "\n")) << r.out;
  EXPECT_FALSE(fs::exists(chromiumFolder()));
  EXPECT_FALSE(fs::exists(firefoxFolder()));
  EXPECT_TRUE(fs::is_directory(home() / ".config/chromium")) << "the browser's own folder stays";
  EXPECT_TRUE(contains(r.out,
                       "nothing registered with: chrome, brave, edge, vivaldi, librewolf, "
                       "waterfox, floorp, zen, thorium, ungoogled-chromium\n"))
      << r.out;
}

// What a Flatpak browser sees from inside its sandbox decides; flatpak info
// --show-permissions tells what that is.
TEST_F(SandboxedBrowsers, CheckReportsAManifestTheSandboxedBrowserCannotSee) {
  fs::create_directories(home() / ".var/app/org.mozilla.firefox");
  fs::create_directories(home() / ".var/app/org.chromium.Chromium");
  ASSERT_EQ(run({"--flatpak"}).status, 0);
  // The app may start programs outside but keeps no folder of its home. The manifest then exists
  // on disk, in a place that Firefox inside the sandbox does not see as ~/.mozilla, and --check
  // has to notice this from the permissions.
  givePermissions(true, "");  // Firefox's ~/.mozilla is not kept in its folder
  const auto app = home() / ".var/app/org.mozilla.firefox";
  auto r = run({"--check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(
      r.out,
      "firefox (Flatpak org.mozilla.firefox): com.tamsory.kuv.native: not ok: Firefox in its "
      "sandbox looks in " +
          firefoxFolder().string() + ", which shows " +
          (app / ".mozilla/native-messaging-hosts").string() +
          " only when the app keeps ~/.mozilla (persistent=.mozilla in flatpak info "
          "--show-permissions org.mozilla.firefox); to have it kept, run: flatpak override "
          "--user --persist=.mozilla org.mozilla.firefox\n"))
      << r.out;
  // The Chromium family reads its folder through XDG_CONFIG_HOME, where it is.
  EXPECT_TRUE(
      contains(r.out, "chromium (Flatpak org.chromium.Chromium): com.tamsory.kuv.native: ok\n"))
      << r.out;
  // Starting the launcher directly would succeed and wrongly look like a working registration. The
  // search is limited to this app's folder, since the Chromium checked in the same run does start
  // its launcher.
  EXPECT_FALSE(contains(readFile(flatpakLog()), "run --command=" + app.string()))
      << "a manifest the browser cannot see proves nothing";

  // flatpak itself failing is not the launcher failing.
  givePermissions(true, ".mozilla;");
  // This flatpak writes the error each time, answers info with the permissions file and fails at
  // anything else. --check therefore gets past the permissions and fails at flatpak run, before a
  // launcher could start, which must be told apart from "launcher failed".
  installProgram("flatpak",
                 "echo 'error: app/org.mozilla.firefox/x86_64/stable not installed' "
                 ">&2\n[ \"$1\" = info ] && exec /bin/cat '" +
                     permissionsFile().string() + "'\nexit 1\n");
  r = run({"--check", "--browser", "firefox", "com.tamsory.kuv.native"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "firefox (Flatpak org.mozilla.firefox): com.tamsory.kuv.native: flatpak run failed: "
            "exit status 1: error: app/org.mozilla.firefox/x86_64/stable not installed\n");
}

TEST_F(SandboxedBrowsers, ListShowsThePermissionAndUninstallOffersToRevokeOnlyAGivenOne) {
  const auto app = home() / ".var/app/org.mozilla.firefox";
  fs::create_directories(app);
  ASSERT_EQ(run({"--flatpak", "--browser", "firefox"}).status, 0);
  const auto label = std::string("firefox (Flatpak org.mozilla.firefox): ");
  // The permission is changed between the runs without registering again. --list must read its
  // present state from flatpak each time and not remember what was true when the browser was
  // registered.
  givePermissions(false, ".mozilla;");
  auto r = run({"--list", "--browser", "firefox"});
  EXPECT_TRUE(contains(r.out, label + "may not start programs outside its sandbox, which the hosts "
                                      "need: run kuv-register --flatpak --grant --browser firefox "
                                      "(or: flatpak override --user "
                                      "--talk-name=org.freedesktop.Flatpak org.mozilla.firefox)\n"))
      << r.out;
  givePermissions(true, ".mozilla;");
  r = run({"--list", "--browser", "firefox"});
  EXPECT_TRUE(contains(r.out, label +
                                  "may start programs outside its sandbox "
                                  "(talk-name=org.freedesktop.Flatpak), which the hosts need\n"))
      << r.out;

  // The permission is not given at the time of removal, so there is nothing to take back and the
  // hint would only confuse. The test with --grant above has the opposite case, where the hint
  // must appear.
  givePermissions(false, ".mozilla;");
  r = run({"--uninstall", "--browser", "firefox"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, label + "removed " + (app / "kuv-helpers").string() + "\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "no-talk-name")) << r.out;
  EXPECT_FALSE(fs::exists(app / "kuv-helpers"));
}

TEST_F(Register, TheApplicationIsCheckedWhereItIsGiven) {
  installBrowsers();
  // The lambda wraps the entries in a complete property list. The rows that use it have valid XML
  // and differ in their content only, while notPlist skips it to get a file that cannot be parsed
  // at all.
  const auto plist = [](const std::string& dict) {
    return R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)" + dict +
           "</dict></plist>\n";
  };
  const auto noVersion = scratch() / "NoVersion.app";
  writeFile(noVersion / "Contents/Info.plist",
            plist("<key>CFBundleName</key><string>KUV</string>"));
  // The folder name ends in a blank and the bundle inside is complete, with a version. The blank
  // alone must be enough to refuse it: the path would be written correctly and still come back
  // wrong when a host reads it.
  const auto spaced = scratch() / "My App.app ";
  writeFile(spaced / "Contents/Info.plist",
            plist("<key>CFBundleShortVersionString</key><string>2.1</string>"));
  fs::create_directories(scratch() / "Empty");
  const auto notPlist = scratch() / "Broken.app";
  writeFile(notPlist / "Contents/Info.plist", "this is not a property list\n");
  // Each reason ends with what to do about it.
  const std::string nameIt =
      "; name the application's folder, the one that holds Contents/Info.plist";
  // The rows follow the questions in turn: is it a folder, does it hold Contents/Info.plist, can
  // that be read, does it give a version. Each has its own reason, and the advice differs: a wrong
  // path calls for naming another folder, a damaged bundle for reinstalling.
  const struct {
    fs::path app;
    std::string says;
  } cases[] = {
      {"/etc/passwd",
       "--app: /etc/passwd is not an application bundle: it is not a folder" + nameIt},
      {scratch() / "Empty", "--app: " + (scratch() / "Empty").string() +
                                " is not an application bundle: it has no Contents/Info.plist" +
                                nameIt},
      {notPlist, "--app: " + notPlist.string() +
                     " is not an application bundle the hosts can use: Contents/Info.plist is "
                     "not a property list; reinstall the application"},
      {noVersion, "--app: " + noVersion.string() +
                      " is not an application bundle the hosts can use: Contents/Info.plist "
                      "gives no version (CFBundleShortVersionString); reinstall the application"},
      {spaced, "--app: the application path \"" + spaced.string() +
                   "\" begins or ends with a blank, which the hosts trim away when they read "
                   "it: rename the folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app);
    const auto r = run({"--app", c.app.string()});
    // An unusable application counts as an error of the command line, hence status 2 and the
    // pointer to --help. The user's folder must not even be made, so the application is judged
    // before any link is written.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kuv-register: " + c.says + "\nTry 'kuv-register --help'.\n");
    EXPECT_FALSE(fs::exists(userFolder()));
  }
}

// For every user the application must be one that only root can change:
// its owner would otherwise decide what every user's host starts. It is
// kept under /etc, apart from the installed programs, and the hosts read it.
TEST_F(Register, SystemWideTheApplicationMustBeOnlyRootsToChange) {
  const auto program = installedRegister();
  const auto theirs = scratch() / "Their.app";
  const auto ours = root() / "opt/KUV.app";
  // The two bundles have the same content, so only their place and owner can make the difference.
  // One lies in the folder that is handed to the user below, the other under the test's root
  // folder, which stays root's.
  for (const auto& app : {theirs, ours}) {
    writeFile(app / "Contents/Info.plist",
              R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
              "<key>CFBundleShortVersionString</key><string>2.1</string></dict></plist>\n");
  }
  // An overlay needs both folders before it can be mounted, and on the same file system. What is
  // written to /etc inside the namespace ends up in etc-upper, where the test can still read it
  // after the namespace is gone.
  fs::create_directories(root() / "etc-upper");
  fs::create_directories(root() / "etc-work");
  handOverToUser();
  // /etc is an overlay of the test's own, so that the setting lands in the
  // test's folder; the host started as the system-wide manifests start it
  // (no app-path.txt beside it) reads it.
  auto options = kuv::test::privateMountsScript(
      "set -u\n"
      "mount -t overlay overlay -o lowerdir=/etc,upperdir=\"$3/etc-upper\",workdir=\"$3/etc-work\" "
      "/etc\n"
      "mount -t tmpfs tmpfs /etc/chromium\n"
      "\"$0\" --system --browser chromium --app \"$1\"; echo \"status $?\"\n"
      "\"$0\" --system --browser chromium --app \"$2\"; echo \"status $?\"\n"
      "printf '\\035\\000\\000\\000{\"action\":\"option-state-v20\"}' |\n"
      "  \"$3/usr/lib/kuv-helpers/kuv-native-host\" chrome-extension://x/ | tail -c +5\n",
      {program.string(), theirs.string(), ours.string(), root().string()});
  // The script goes on after the refused application, because it uses no set -e and prints each
  // status itself. The message to the host starts with \035, octal for 29, the length of the JSON
  // after it, and tail -c +5 drops the four length bytes of the reply.
  options.env = {{"HOME", home().string()}};
  const auto r = kuv::test::runToExit(options, 60s);
  EXPECT_TRUE(contains(r.err,
                       "kuv-register: --app: for every user, the application must be one "
                       "only root can change, and " +
                           scratch().string() + " belongs to "))
      << r.err;
  EXPECT_TRUE(contains(r.err,
                       ": whoever can change it decides what every user's host starts; install it "
                       "where only root can write, or register it for yourself without --system\n"))
      << r.err;
  EXPECT_TRUE(contains(r.out, "status 2\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "status 0\n")) << r.out << r.err;
  // The version 2.1 can only have come from the accepted bundle through the path kept under /etc.
  // This shows that writer and reader agree on the place, which the check of the file alone would
  // not.
  EXPECT_TRUE(contains(r.out, R"("helperVersion":"2.1")")) << r.out << r.err;
  EXPECT_EQ(readFile(root() / "etc-upper/kuv-helpers/app-path.txt"), ours.string() + "\n");
  EXPECT_FALSE(fs::exists(root() / "usr/lib/kuv-helpers/app-path.txt"));
}

TEST_F(Register, NoInstalledBrowserIsAFailure) {
  const auto r = run({});
  EXPECT_EQ(r.status, 1);
  // "None is installed" differs from "no browser was registered": the second is for browsers that
  // were found but could not be registered. Both end with status 1.
  EXPECT_EQ(r.err, "kuv-register: none of the chosen browsers is installed here\n");
  EXPECT_TRUE(contains(r.out,
                       "skipped, not found for this user: chrome, chromium, brave, edge, vivaldi, "
                       "firefox, librewolf, waterfox, floorp, zen, thorium, ungoogled-chromium\n"))
      << r.out;
  EXPECT_TRUE(fs::is_empty(home()));
}

// A stand-in under the host's name that writes down how it was started and
// runs the real host: what --check starts is the path the manifest names.
class Forks : public Register {
 protected:
  // The file name must remain that of the real host; the folder around it is what makes it another
  // program. It lies under root(), so emptying the home between two cases does not remove it.
  [[nodiscard]] fs::path spy() const { return root() / "spy/kuv-native-host"; }
  [[nodiscard]] fs::path recorded() const { return scratch() / "arguments"; }

  void installSpy() const {
    // The arguments are written with > and not >>, so the file describes the latest start only.
    // exec then hands the open input and output to the real host, which answers --check as usual.
    writeFile(spy(),
              "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + recorded().string() + "'\nexec '" +
                  kuv::test::binaryPath("kuv-native-host").string() + "' \"$@\"\n",
              0755);
  }
  // To be called after kuv-register has written the manifest and before the --check that is to be
  // recorded. Registering again would write the user's link back into it.
  void pointAtSpy(const fs::path& manifest) const {
    auto content = readJson(manifest);
    content["path"] = spy().string();
    writeFile(manifest, content.dump());
  }
  // The search goes on one character after each match, so overlapping matches count too: "aa"
  // occurs three times in "aaaa". The lines counted here end in a newline and cannot overlap.
  static std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      ++count;
    }
    return count;
  }
};

// Each fork alone in a fresh HOME, found by the trace it leaves, registered in
// every folder it has read across its versions, and each of those listed,
// checked and removed again.
TEST_F(Forks, EachIsFoundAndRegisteredListedCheckedAndRemovedInEveryFolderItReads) {
  // A case lists more than one manifest folder where versions of the fork differ in what they
  // read: LibreWolf and Zen have one of their own and also Firefox's. The field firefox tells the
  // kind, which decides about the allowed list in the manifest and about the arguments the host
  // gets.
  const struct {
    std::string name;
    std::string folder;   // below HOME, made by the browser
    std::string program;  // on PATH
    std::string browser;
    bool firefox;
    std::vector<std::string> manifests;  // below HOME
  } cases[] = {
      {"LibreWolf profile",
       ".librewolf/abc.default",
       "",
       "librewolf",
       true,
       {".librewolf/native-messaging-hosts", ".mozilla/native-messaging-hosts"}},
      {"LibreWolf installed, never started",
       "",
       "librewolf",
       "librewolf",
       true,
       {".librewolf/native-messaging-hosts", ".mozilla/native-messaging-hosts"}},
      {"Waterfox profile",
       ".waterfox/abc.default",
       "",
       "waterfox",
       true,
       {".waterfox/native-messaging-hosts"}},
      {"Floorp installed, never started",
       "",
       "floorp",
       "floorp",
       true,
       {".floorp/native-messaging-hosts"}},
      {"Zen profile",
       ".zen/abc.Default (release)",
       "",
       "zen",
       true,
       {".zen/native-messaging-hosts", ".mozilla/native-messaging-hosts"}},
      {"Zen installed, never started",
       "",
       "zen-browser",
       "zen",
       true,
       {".zen/native-messaging-hosts", ".mozilla/native-messaging-hosts"}},
      {"Thorium profile",
       ".config/thorium/Default",
       "",
       "thorium",
       false,
       {".config/thorium/NativeMessagingHosts"}},
      {"Thorium installed, never started",
       "",
       "thorium-browser",
       "thorium",
       false,
       {".config/thorium/NativeMessagingHosts"}},
  };
  installSpy();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home());
    fs::remove_all(programs());
    fs::create_directories(home());
    fs::create_directories(programs());
    if (!c.folder.empty()) {
      fs::create_directories(home() / c.folder);
    }
    if (!c.program.empty()) {
      installProgram(c.program);
    }
    auto r = run({"--browser", c.browser});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const auto& folder : c.manifests) {
      const auto manifest = readJson(home() / folder / "com.tamsory.kuv.native.json");
      EXPECT_EQ(manifest["path"], (userFolder() / "kuv-native-host").string()) << folder;
      // The two checks work as a pair: a manifest has the list for its own kind and lacks the
      // other. A Thorium manifest with allowed_extensions would be as wrong as one without
      // allowed_origins.
      EXPECT_EQ(manifest.contains("allowed_extensions"), c.firefox) << folder;
      EXPECT_EQ(manifest.contains("allowed_origins"), !c.firefox) << folder;
      EXPECT_TRUE(fs::exists(home() / folder / "com.tamsory.kuv.extension.json")) << folder;
    }

    r = run({"--list", "--browser", c.browser});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& folder : c.manifests) {
      EXPECT_TRUE(contains(r.out, c.browser + ": com.tamsory.kuv.native: " +
                                      (home() / folder / "com.tamsory.kuv.native.json").string() +
                                      " -> " + (userFolder() / "kuv-native-host").string() +
                                      " (exists)\n"))
          << r.out;
    }

    r = run({"--check", "--browser", c.browser});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const char* name : {"com.tamsory.kuv.native", "com.tamsory.kuv.extension"}) {
      // The ok line names the browser and the host but not the folder, so the lines for two
      // folders are identical and contains() could not tell one from two. For LibreWolf each line
      // must occur twice, for Waterfox once.
      EXPECT_EQ(occurrences(r.out, c.browser + ": " + name + ": ok\n"), c.manifests.size())
          << r.out;
    }
    // Each folder's own manifest is what is started, with what its browser passes.
    for (const auto& folder : c.manifests) {
      const auto manifest = home() / folder / "com.tamsory.kuv.native.json";
      pointAtSpy(manifest);
      // The old record is removed first, so a --check that does not start the spy cannot pass on
      // what the previous folder left. From the second folder on the earlier manifest names the
      // spy too, and the spy keeps its latest start: the comparison relies on the folders being
      // checked in the order listed in the case.
      fs::remove(recorded());
      r = run({"--check", "--browser", c.browser, "com.tamsory.kuv.native"});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(readFile(recorded()),
                c.firefox ? manifest.string() + "\nkuv@tamsory.com\n"
                          : "chrome-extension://noafpmgiiljgembdnbafhgipolaifbch/\n")
          << folder;
    }

    // The manifests name the spy at this point and no longer the user's link. They must still be
    // recognised as kuv-register's own, so the removal cannot depend on that path being unchanged.
    r = run({"--uninstall", "--browser", c.browser});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const auto& folder : c.manifests) {
      // The folders were made for the manifests, and go with them.
      EXPECT_FALSE(fs::exists(home() / folder)) << folder << "\n" << r.out;
    }
  }
}

// A fork that read Firefox's folder shares it with Firefox: removing the
// fork's registration leaves what Firefox reads.
TEST_F(Forks, RemovingAForkKeepsTheFolderItSharesWithAFirefoxThatIsThere) {
  fs::create_directories(home() / ".librewolf");
  // A Firefox profile makes the difference from the LibreWolf cases above. There no Firefox exists
  // and ~/.mozilla/native-messaging-hosts goes with LibreWolf; here another browser still needs
  // it.
  fs::create_directories(home() / ".mozilla/firefox/abc.default-release");
  auto r = run({"--browser", "firefox", "--browser", "librewolf"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "librewolf: reads the manifests in " + firefoxFolder().string()))
      << r.out;

  r = run({"--uninstall", "--browser", "librewolf"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(home() / ".librewolf/native-messaging-hosts"));
  EXPECT_TRUE(fs::exists(firefoxFolder() / "com.tamsory.kuv.native.json"));
  EXPECT_TRUE(
      contains(r.out, "librewolf: kept " + firefoxFolder().string() + ": firefox reads it too\n"))
      << r.out;

  // Once Firefox is removed as well, nobody is left to read the shared folder. It goes now, and
  // with the last manifest so do the links in the user's folder.
  r = run({"--uninstall"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(firefoxFolder()));
  EXPECT_FALSE(fs::exists(userFolder()));
}

TEST_F(Register, AnUnknownBrowserGetsTheClosestNameAndTheWayToNameAnyOtherByItsFolder) {
  // The given names are wrong in different ways: a missing letter, only the first part of a name,
  // and the name of the program on PATH in place of the browser's. All of them must lead to one
  // suggestion, not to a list.
  const struct {
    std::string given;
    std::string closest;
  } cases[] = {
      {"librwolf", "librewolf"},
      {"ungoogled", "ungoogled-chromium"},
      {"thorium-browser", "thorium"},
      {"foorp", "floorp"},
  };
  for (const auto& c : cases) {
    const auto r = run({"--browser", c.given});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with("kuv-register: unknown browser \"" + c.given +
                                  "\": did you mean " + c.closest + "? "))
        << r.err;
    // The same line also tells how to register a browser that kuv-register does not know at all. A
    // suggestion alone would be of no use to someone whose browser is merely absent from the list.
    EXPECT_TRUE(contains(r.err, "--manifest-folder DIR --kind chromium|firefox)\n")) << r.err;
  }
}

// Any other browser by the folder it reads and the kind of manifest it takes:
// written, remembered, listed, checked and removed like a browser's own.
TEST_F(Forks, AManifestFolderOfEitherKindIsRememberedListedCheckedAndRemoved) {
  installSpy();
  for (const std::string kind : {"chromium", "firefox"}) {
    SCOPED_TRACE(kind);
    fs::remove_all(home());
    // The browser's folder exists but the folder for manifests in it does not. kuv-register makes
    // that one, and so may remove it again, while .other-browser has to survive the uninstall.
    fs::create_directories(home() / ".other-browser");
    const auto folder = home() / ".other-browser/hosts";
    const auto manifest = folder / "com.tamsory.kuv.native.json";
    const auto label = folder.string() + ": ";

    auto r = run({"--manifest-folder", folder.string(), "--kind", kind});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto written = readJson(manifest);
    EXPECT_EQ(written["path"], (userFolder() / "kuv-native-host").string());
    EXPECT_EQ(written.contains("allowed_extensions"), kind == "firefox");
    EXPECT_EQ(written.contains("allowed_origins"), kind == "chromium");
    EXPECT_TRUE(fs::exists(folder / "com.tamsory.kuv.extension.json"));
    EXPECT_FALSE(fs::exists(firefoxFolder())) << "only the folder named";
    // One line for each folder: the kind, a tab and the path. The kind has to be kept because
    // nothing in the path tells which manifest format and which arguments belong to it.
    EXPECT_EQ(readFile(userFolder() / "manifest-folders.txt"),
              kind + "\t" + folder.string() + "\n");

    // Plain --list and --check come back to it.
    r = run({"--list"});
    EXPECT_TRUE(contains(r.out, label + "com.tamsory.kuv.native: " + manifest.string() + " -> " +
                                    (userFolder() / "kuv-native-host").string() + " (exists)\n"))
        << r.out;
    r = run({"--check"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, label + "com.tamsory.kuv.native: ok\n")) << r.out;
    EXPECT_TRUE(contains(r.out, label + "com.tamsory.kuv.extension: ok\n")) << r.out;
    pointAtSpy(manifest);
    r = run({"--check", "--manifest-folder", folder.string(), "--kind", kind,
             "com.tamsory.kuv.native"});
    EXPECT_EQ(r.out, label + "com.tamsory.kuv.native: ok\n");
    EXPECT_EQ(readFile(recorded()), kind == "firefox"
                                        ? manifest.string() + "\nkuv@tamsory.com\n"
                                        : "chrome-extension://noafpmgiiljgembdnbafhgipolaifbch/\n");

    // This too is without the folder's name: the list says where to look. It therefore has to be
    // read before it is deleted, or the manifests would stay behind with nothing left to find them
    // by.
    r = run({"--uninstall"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(folder)) << r.out;
    EXPECT_TRUE(fs::is_directory(home() / ".other-browser"));
    EXPECT_FALSE(fs::exists(userFolder())) << "the list went with the last folder on it";
  }
}

TEST_F(Register, AManifestFolderMustBeTheUsersAndOutsideEverySandbox) {
  // Another user's folder: they could swap the manifest for one naming their program.
  const auto theirs = root() / "theirs";
  fs::create_directories(theirs);
  // Root can give the folder to any user, and kNobody is neither root nor the user kuv-register
  // runs as. A folder of root's would not do here, since it is another user's ability to change
  // things that is being tested.
  ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
  fs::create_directories(home() / ".var/app/org.example.App/config");
  fs::create_directories(home() / "links");
  fs::create_directory_symlink(home() / ".var/app/org.example.App/config", home() / "links/app");
  // In each row the last folder, hosts, does not exist yet, so the judgement falls on the folders
  // above it. The third row looks like an ordinary path and is refused for where its link leads.
  const struct {
    std::string name;
    fs::path folder;
    std::string says;
  } cases[] = {
      {"another user's folder", theirs / "hosts",
       theirs.string() + " belongs to uid " + std::to_string(kNobody) + ", not to you"},
      {"an app's folder", home() / ".var/app/org.example.App/config/hosts",
       "leads into a sandboxed app's folder"},
      {"a link into an app's folder", home() / "links/app/hosts",
       "leads into a sandboxed app's folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run({"--manifest-folder", c.folder.string(), "--kind", "chromium"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, c.says)) << r.err;
    EXPECT_TRUE(contains(r.err, "nothing was written")) << r.err;
    EXPECT_FALSE(fs::exists(c.folder / "com.tamsory.kuv.native.json"));
    // A refused folder must not be remembered either, or the next plain --list or --check would go
    // back to it.
    EXPECT_FALSE(fs::exists(userFolder() / "manifest-folders.txt"));
  }
  EXPECT_TRUE(fs::is_empty(theirs));

  // These are mistakes in the command line and end with status 2, while the rows above name a
  // folder that is not acceptable and end with status 1. /x does not need to exist: the options
  // are judged together before the folder is looked at.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } usage[] = {
      {{"--manifest-folder", "/x"}, "--manifest-folder needs --kind chromium or --kind firefox"},
      {{"--kind", "firefox"}, "--kind goes with --manifest-folder"},
      {{"--manifest-folder", "/x", "--kind", "safari"}, "unknown --kind \"safari\""},
      {{"--manifest-folder", "/x", "--kind", "firefox", "--browser", "zen"},
       "it goes without --browser, --flatpak and --system"},
  };
  for (const auto& c : usage) {
    const auto r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
  }
}

// The forks published as Flatpaks, each alone: found by its app folder,
// registered through its launcher when asked, listed, checked inside its
// sandbox and removed.
TEST_F(SandboxedBrowsers, EachForkPublishedAsAFlatpakIsRegisteredCheckedAndRemovedInItsOwnFolder) {
  // For the two Firefox forks, passes holds the path as it looks inside the sandbox, below HOME,
  // and not the place below ~/.var/app where the file lies. The Chromium fork gets its origin
  // alone and needs nothing kept of its home, so its persistent field is empty; its manifests lie
  // in the same config/chromium that Chromium uses.
  const struct {
    std::string app;
    std::string browser;
    std::string manifests;   // below ~/.var/app/<app>
    std::string persistent;  // what the app keeps of its home
    std::string passes;      // the browser's arguments after the launcher
  } cases[] = {
      {"io.gitlab.librewolf-community", "librewolf", ".librewolf/native-messaging-hosts",
       ".librewolf;",
       (home() / ".librewolf/native-messaging-hosts/com.tamsory.kuv.native.json").string() +
           " kuv@tamsory.com"},
      {"app.zen_browser.zen", "zen", ".zen/native-messaging-hosts", ".zen;",
       (home() / ".zen/native-messaging-hosts/com.tamsory.kuv.native.json").string() +
           " kuv@tamsory.com"},
      {"io.github.ungoogled_software.ungoogled_chromium", "ungoogled-chromium",
       "config/chromium/NativeMessagingHosts", "",
       "chrome-extension://noafpmgiiljgembdnbafhgipolaifbch/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app);
    fs::remove_all(home());
    // The log is emptied for each app along with the home. The flatpak run line compared further
    // down must come from this app's own check.
    fs::remove(flatpakLog());
    const auto appFolder = home() / ".var/app" / c.app;
    fs::create_directories(appFolder);
    // The permission is given in advance and the folder the fork reads is kept, so --check has no
    // reason to stop early. Each fork keeps its own folder, .librewolf or .zen, and not Firefox's
    // .mozilla.
    givePermissions(true, c.persistent);
    const auto label = c.browser + " (Flatpak " + c.app + "): ";
    const auto launcher = appFolder / "kuv-helpers/kuv-native-host";
    const auto manifest = appFolder / c.manifests / "com.tamsory.kuv.native.json";

    auto r = run({"--browser", c.browser});
    EXPECT_TRUE(contains(r.out, label + "found (" + appFolder.string() + "), not registered"))
        << r.out;

    r = run({"--flatpak", "--browser", c.browser});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(readJson(manifest)["path"], launcher.string());
    EXPECT_TRUE(fs::exists(appFolder / c.manifests / "com.tamsory.kuv.extension.json"));
    // LibreWolf and Zen also get manifests in ~/.mozilla when they are installed in the ordinary
    // way. As Flatpaks they must not: outside the app's folder nothing may be made for a sandboxed
    // browser but the user's links to the hosts.
    EXPECT_FALSE(fs::exists(home() / ".mozilla"));
    EXPECT_FALSE(fs::exists(home() / ".config"));

    r = run({"--list", "--browser", c.browser});
    EXPECT_TRUE(contains(r.out, label + "com.tamsory.kuv.native: " + manifest.string() + " -> " +
                                    launcher.string() + " (exists)\n"))
        << r.out;

    r = run({"--check", "--browser", c.browser});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, label + "com.tamsory.kuv.native: ok\n")) << r.out;
    EXPECT_TRUE(contains(r.out, label + "com.tamsory.kuv.extension: ok\n")) << r.out;
    // The command names the launcher by its full path in the app's folder, followed by the app and
    // then what the browser passes. With the newline included, an extra argument at the end would
    // not go unnoticed.
    EXPECT_TRUE(contains(readFile(flatpakLog()), "run --command=" + launcher.string() + " " +
                                                     c.app + " " + c.passes + "\n"))
        << readFile(flatpakLog());

    r = run({"--uninstall", "--browser", c.browser});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(manifest));
    EXPECT_FALSE(fs::exists(launcher));
  }
}

}  // namespace
