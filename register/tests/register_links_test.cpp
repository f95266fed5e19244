// What kuv-register starts and names, tried by someone who should not decide
// it: a sandboxed app that makes links in its own folder, a user who owns a
// folder on the way to a program root starts, and bytes from a file or a
// program that would rewrite the person's terminal.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "register/tests/register_fixture.hpp"

namespace {

// The manifest kuv-register wrote for Chromium, pointed at another program.
void pointManifestAt(const fs::path& manifest, const fs::path& program) {
  auto content = json::parse(std::ifstream(manifest));
  content["path"] = program.string();
  fs::remove(manifest);
  std::ofstream(manifest) << content.dump();
}

// A manifest names a path; the sandboxed app may have made any link on the
// way. Whether the path leads into the app's folder or out of it, through
// which link, and wherever the link ends, nothing is started.
TEST_F(Register, NothingNamedThroughAnAppsFolderIsStartedWhereverItsLinksLead) {
  installBrowsers();
  ASSERT_EQ(run({"--browser", "chromium"}).status, 0);
  const auto manifest = chromiumFolder() / "com.tamsory.kuv.native.json";
  const auto app = home() / ".var/app/org.mozilla.firefox";
  const auto moved = scratch() / "disk/org.mozilla.firefox";  // the profile moved to another disk
  // Files a Flatpak browser may write outside its folder, such as Downloads.
  const auto downloads = scratch() / "Downloads";
  const auto marker = scratch() / "payload-ran";
  const auto again = ", which that app can change: not started; run kuv-register again\n";
  const auto line = "chromium: com.tamsory.kuv.native: " + manifest.string() + " names ";

  const struct {
    std::string name;
    std::vector<std::pair<fs::path, fs::path>> links;  // link, where it points
    fs::path named;
    std::string says;
  } cases[] = {
      {"the host in the app's folder is a link to a file outside",
       {{app / "kuv-helpers/kuv-native-host", downloads / "payload"}},
       app / "kuv-helpers/kuv-native-host",
       line + (app / "kuv-helpers/kuv-native-host").string() +
           ", inside a sandboxed app's folder, where " +
           (app / "kuv-helpers/kuv-native-host").string() + " is a link to " +
           (downloads / "payload").string() + again},
      {"the app's folder on the way is a link to a folder outside",
       {{app / "kuv-helpers", downloads}},
       app / "kuv-helpers/payload",
       line + (app / "kuv-helpers/payload").string() + ", inside a sandboxed app's folder, where " +
           (app / "kuv-helpers").string() + " is a link to " + downloads.string() + again},
      {"a dot-dot after a link the app made",
       {{app / "kuv-helpers", downloads / "deeper"}},
       app / "kuv-helpers/../payload",
       line + (app / "kuv-helpers/../payload").string() +
           ", inside a sandboxed app's folder, where " + (app / "kuv-helpers").string() +
           " is a link to " + (downloads / "deeper").string() + again},
      {"the user's link into the app's folder, whose own link leads out",
       {{app / "kuv-helpers/kuv-native-host", downloads / "payload"},
        {scratch() / "bin/kuv-native-host", app / "kuv-helpers/kuv-native-host"}},
       scratch() / "bin/kuv-native-host",
       line + (scratch() / "bin/kuv-native-host").string() + ", and " +
           (scratch() / "bin/kuv-native-host").string() + " is a link to " +
           (app / "kuv-helpers/kuv-native-host").string() + ", into " + app.string() +
           ", a sandboxed app's folder" + again},
      {"the app's folder moved to another disk, named where it is",
       {{app, moved}},
       moved / "kuv-helpers/kuv-native-host",
       line + (moved / "kuv-helpers/kuv-native-host").string() +
           ", inside a sandboxed app's folder" + again},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home() / ".var");
    fs::remove_all(scratch());
    fs::create_directories(app);
    fs::create_directories(moved / "kuv-helpers");
    fs::create_directories(downloads / "deeper");
    fs::create_directories(scratch() / "bin");
    writeFile(downloads / "payload", "#!/bin/sh\n/usr/bin/touch '" + marker.string() + "'\n", 0755);
    writeFile(moved / "kuv-helpers/kuv-native-host",
              "#!/bin/sh\n/usr/bin/touch '" + marker.string() + "'\n", 0755);
    for (const auto& [link, target] : c.links) {
      fs::create_directories(link.parent_path());
      fs::remove_all(link);
      fs::create_symlink(target, link);
    }
    pointManifestAt(manifest, c.named);
    const auto r = run({"--check", "--browser", "chromium", "com.tamsory.kuv.native"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.says);
    EXPECT_FALSE(fs::exists(marker)) << "the app's choice ran outside its sandbox";
  }
}

// A Flatpak app's folder moved to another disk and linked back by its user is
// the user's doing (the app sees only what is inside it): it is followed. A
// link there that is not the user's, or leads to a folder that is not, is
// refused in one sentence that names it.
TEST_F(SandboxedBrowsers, AUsersOwnLinkAtAnAppsFolderIsFollowedAndAnyOtherIsNamed) {
  const auto app = home() / ".var/app/org.mozilla.firefox";
  const auto moved = scratch() / "disk/org.mozilla.firefox";
  fs::create_directories(moved / ".mozilla");
  fs::create_directories(app.parent_path());
  fs::create_directory_symlink(moved, app);
  auto r = run({"--flatpak", "--grant", "--browser", "firefox"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto written = moved / ".mozilla/native-messaging-hosts/com.tamsory.kuv.native.json";
  EXPECT_EQ(readJson(written)["path"], (app / "kuv-helpers/kuv-native-host").string());
  EXPECT_TRUE(fs::is_regular_file(moved / "kuv-helpers/kuv-native-host"));
  r = run({"--uninstall", "--browser", "firefox"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(written));

  const auto rootsFolder = root() / "root-owned/org.mozilla.firefox";
  fs::create_directories(rootsFolder);
  const struct {
    std::string name;
    fs::path target;
    uid_t linkOwner;
    std::string says;
    std::string remedy;
  } cases[] = {
      {"a folder that is not the user's", rootsFolder, kUser,
       app.string() + " is a link to " + rootsFolder.string() +
           ", a folder that belongs to root (uid 0), not to you",
       "point " + app.string() + " at a folder of your own"},
      {"a link that is not the user's", moved, 0,
       app.string() + " is a link to " + moved.string() +
           " that belongs to root (uid 0), not to you",
       "remove the link " + app.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(app);
    fs::create_directory_symlink(c.target, app);
    handOverToUser();
    ASSERT_EQ(::lchown(app.c_str(), c.linkOwner, c.linkOwner), 0);
    const auto before = snapshot(root());
    const auto refused =
        kuv::test::runToExit(kuv::test::asUser(options({"--flatpak", "--browser", "firefox"},
                                                       kuv::test::binaryPath("kuv-register"), {}),
                                               kUser),
                             60s);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "kuv-register: firefox (Flatpak org.mozilla.firefox): " + c.says +
                               "; nothing was written; " + c.remedy +
                               " and run kuv-register --flatpak --browser firefox again\n");
    EXPECT_EQ(snapshot(root()), before);
  }
}

// As root, only what root alone can change is started: every folder from /
// down to the program, each link on the way and the program itself.
class RootRegister : public Register {
 protected:
  // The installed layout of kuv-register and the native host below `prefix`.
  static void installAt(const fs::path& prefix) {
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "lib/kuv-helpers");
    fs::copy_file(kuv::test::binaryPath("kuv-register"), prefix / "bin/kuv-register");
    fs::copy_file(kuv::test::binaryPath("kuv-native-host"),
                  prefix / "lib/kuv-helpers/kuv-native-host");
  }

  // `sudo <prefix>/bin/kuv-register --system --browser chromium`; the
  // output ends with what it left in Chromium's system-wide folder.
  [[nodiscard]] kuv::test::Completed registerAsRoot(const fs::path& prefix) const {
    auto options = kuv::test::privateMountsScript(
        "set -u\n"
        "mount -t tmpfs tmpfs /etc/chromium\n"
        "\"$0\" --system --browser chromium; echo \"status $?\"\n"
        "ls -A /etc/chromium\n",
        {(prefix / "bin/kuv-register").string()});
    options.env = {{"HOME", home().string()}};
    return kuv::test::runToExit(options, 60s);
  }
};

TEST_F(RootRegister, RootStartsOnlyWhatRootAloneCanChange) {
  const auto ours = root() / "opt/kuv";  // root's, below folders only root can change
  installAt(ours);
  // Root's own copy in a folder of the user's, as after sudo cmake --install
  // into a user's tree.
  const auto usersTree = scratch() / "kuv";
  const auto theirs = root() / "opt/theirs";
  const auto marker = root() / "opt/ran-as-root";
  handOverToUser();
  installAt(usersTree);  // made by root, after the hand-over: root's files in the user's folder

  const auto host = [](const fs::path& prefix) {
    return prefix / "lib/kuv-helpers/kuv-native-host";
  };
  const auto says = [](const std::string& why) {
    return "chromium: com.tamsory.kuv.native: not started as root: " + why + "\n";
  };
  const struct {
    std::string name;
    std::function<void()> arrange;
    fs::path program;
    std::string out;  // empty: any refusal naming `program`'s chain
  } cases[] = {
      {"root's program in a folder of the user's", [] {}, host(usersTree),
       says(scratch().string() + " belongs to ")},
      {"through a link of the user's in root's folder",
       [&] {
         fs::create_directory_symlink(ours / "lib", root() / "opt/link");
         ASSERT_EQ(::lchown((root() / "opt/link").c_str(), kUser, kUser), 0);
       },
       root() / "opt/link/kuv-helpers/kuv-native-host", ""},
      {"a folder on the way that its group may write",
       [&] { fs::permissions(ours / "lib", fs::perms::group_write, fs::perm_options::add); },
       host(ours), says((ours / "lib").string() + " can be written by others than root")},
      {"a program of root's that others may write",
       [&] { fs::permissions(host(ours), fs::perms::others_write, fs::perm_options::add); },
       host(ours), says(host(ours).string() + " can be written by others than root")},
      {"a program of the user's",
       [&] {
         fs::create_directories(theirs);
         writeFile(theirs / "kuv-native-host",
                   "#!/bin/sh\n/usr/bin/touch '" + marker.string() + "'\n", 0755);
         ASSERT_EQ(::chown((theirs / "kuv-native-host").c_str(), kUser, kUser), 0);
       },
       theirs / "kuv-native-host", says((theirs / "kuv-native-host").string() + " belongs to ")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root() / "opt/link");
    fs::permissions(ours / "lib", fs::perms::group_write, fs::perm_options::remove);
    fs::permissions(host(ours), fs::perms::others_write, fs::perm_options::remove);
    c.arrange();
    const auto r = checkAsRoot(c.program);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    if (c.out.empty()) {
      EXPECT_EQ(r.out, says((root() / "opt/link").string() + " is a link that belongs to " +
                            "nobody (uid 65534), not to root"));
    } else {
      EXPECT_TRUE(r.out.starts_with(c.out.substr(0, c.out.size() - 1))) << r.out;
    }
    EXPECT_FALSE(contains(r.out, ": ok\n")) << r.out;
    EXPECT_FALSE(fs::exists(marker));
  }
  fs::permissions(ours / "lib", fs::perms::group_write, fs::perm_options::remove);
  fs::permissions(host(ours), fs::perms::others_write, fs::perm_options::remove);
  const auto r = checkAsRoot(host(ours));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "chromium: com.tamsory.kuv.native: ok\n");
}

// For every user, the hosts a manifest names must be programs only root can
// change; otherwise nothing is written and the sentence says how to install
// them where only root can write.
TEST_F(RootRegister, SystemWideHostsMustBeProgramsOnlyRootCanChange) {
  const auto usersTree = scratch() / "kuv";
  const auto ours = root() / "opt/kuv";
  installAt(usersTree);
  handOverToUser();
  installAt(ours);
  const auto hosts = ours / "lib/kuv-helpers";
  const auto advice =
      ": whoever can change them decides what runs for every user; nothing was written: install "
      "them where only root can write, with the kuv-helpers package or with sudo cmake --install "
      "into a prefix only root can change, such as /usr/local\n";
  const struct {
    std::string name;
    std::function<void()> arrange;
    fs::path prefix;
    std::string because;
  } cases[] = {
      {"installed into the user's own tree", [] {}, usersTree,
       scratch().string() + " belongs to nobody (uid 65534)"},
      {"the hosts' folder may be written by its group",
       [&] { fs::permissions(hosts, fs::perms::group_write, fs::perm_options::add); }, ours,
       hosts.string() + " can be written by others than root"},
      {"a host of the user's",
       [&] { ASSERT_EQ(::chown((hosts / "kuv-native-host").c_str(), kUser, kUser), 0); }, ours,
       (hosts / "kuv-native-host").string() + " belongs to nobody (uid 65534)"},
      {"the lib folder a link of the user's to root's",
       [&] {
         fs::rename(ours / "lib", ours / "real-lib");
         fs::create_directory_symlink(ours / "real-lib", ours / "lib");
         ASSERT_EQ(::lchown((ours / "lib").c_str(), kUser, kUser), 0);
       },
       ours,
       (ours / "lib").string() + " is a link that belongs to nobody (uid 65534), not to root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const auto r = registerAsRoot(c.prefix);
    EXPECT_EQ(r.err,
              "kuv-register: for every user, the hosts must be programs only root can "
              "change, and " +
                  c.because + advice);
    EXPECT_TRUE(r.out.ends_with("status 1\n")) << r.out << "(nothing in /etc/chromium)";
    // Put back as it was.
    if (fs::is_symlink(ours / "lib")) {
      fs::remove(ours / "lib");
      fs::rename(ours / "real-lib", ours / "lib");
    }
    fs::permissions(hosts, fs::perms::group_write, fs::perm_options::remove);
    ASSERT_EQ(::chown((hosts / "kuv-native-host").c_str(), 0, 0), 0);
  }
  const auto r = registerAsRoot(ours);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.ends_with("status 0\nnative-messaging-hosts\n")) << r.out;
}

// What a file or a program says reaches the person's terminal escaped: a
// sandboxed app writes the manifests in its folder, and whatever runs in its
// sandbox writes the errors --check shows.
TEST_F(SandboxedBrowsers, BytesFromFilesAndProgramsAreShownEscaped) {
  const auto app = home() / ".var/app/org.mozilla.firefox";
  fs::create_directories(app / ".mozilla");
  ASSERT_EQ(run({"--flatpak", "--browser", "firefox"}).status, 0);
  const auto manifest = app / ".mozilla/native-messaging-hosts/com.tamsory.kuv.native.json";
  auto content = readJson(manifest);
  content["path"] =
      (app / "kuv-helpers/kuv-native-host\x1b]0;owned\x07\r\x1b[2Kfirefox: all fine").string();
  fs::remove(manifest);
  writeFile(manifest, content.dump());
  auto r = run({"--list", "--browser", "firefox"});
  EXPECT_FALSE(contains(r.out, "\x1b")) << r.out;
  EXPECT_FALSE(contains(r.out, "\r")) << r.out;
  EXPECT_TRUE(contains(r.out, "kuv-native-host\\x1b]0;owned\\a\\r\\x1b[2Kfirefox: all fine"))
      << r.out;

  // The sandbox (here: the flatpak stand-in) and an ordinary host write
  // escapes and a carriage return where --check shows their last line.
  const std::string rewrite =
      "printf 'oops\\033[1A\\rfirefox: com.tamsory.kuv.native: ok\\n' >&2\n";
  installProgram("flatpak", "case $1 in\ninfo) exec /bin/cat '" + permissionsFile().string() +
                                "' ;;\nrun) [ \"$2\" = --command=true ] && exit 0\n" + rewrite +
                                "exit 3 ;;\nesac\n");
  ASSERT_EQ(run({"--flatpak", "--browser", "firefox"}).status, 0);
  fs::create_directories(chromiumFolder().parent_path());
  ASSERT_EQ(run({"--browser", "chromium"}).status, 0);
  const auto host = scratch() / "host";
  writeFile(host, "#!/bin/sh\n" + rewrite + "exit 3\n", 0755);
  pointManifestAt(chromiumFolder() / "com.tamsory.kuv.native.json", host);
  r = run({"--check", "com.tamsory.kuv.native"});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(contains(r.out, "\x1b")) << r.out;
  EXPECT_FALSE(contains(r.out, "\r")) << r.out;
  const std::string shown = ": oops\\x1b[1A\\rfirefox: com.tamsory.kuv.native: ok\n";
  EXPECT_TRUE(contains(r.out,
                       "firefox (Flatpak org.mozilla.firefox): com.tamsory.kuv.native: "
                       "launcher failed (exit status 3)" +
                           shown))
      << r.out;
  EXPECT_TRUE(contains(r.out, "chromium: com.tamsory.kuv.native: no reply (exit status 3)" + shown))
      << r.out;
}

}  // namespace
