// The host pins its version to the installed desktop application found
// through "app-path.txt" beside the program (the directory of argv[0]), or
// else the administrator's in /etc/kuv-helpers.
#include "native-host/host_settings.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/sandbox.hpp"
#include "support/subprocess.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Builds small application bundles in the sandbox and checks which version the host takes from
// them, from finding app-path.txt to reading CFBundleShortVersionString out of an XML or binary
// property list. Most tests describe a layout as a PinCase, let programIn() write it and return
// the path to use as argv[0], then pass that to reportedVersion(), which starts the real host and
// reads helperVersion from its reply. An empty version stands for no usable application. The last
// two tests call the settings functions directly instead, and one test overlays /etc in a private
// mount namespace to supply an administrator's choice.
std::string xmlPlist(const std::string& versionEntry) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>app.kuv.desktop</string>
)" + versionEntry +
         "\n</dict></plist>\n";
}

// A binary property list made by libplist itself.
std::string binaryPlist(const std::string& version) {
  plist_t root = plist_new_dict();
  // The dictionary takes ownership of the new nodes, so freeing the root later frees them as well.
  plist_dict_set_item(root, "CFBundleShortVersionString", plist_new_string(version.c_str()));
  plist_dict_set_item(root, "CFBundleVersion", plist_new_uint(412));
  char* data = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(root, &data, &length);
  plist_free(root);
  // The length must be passed because binary property lists contain NUL bytes. The buffer from
  // plist_to_bin belongs to the caller, so it is freed once copied.
  std::string bytes(data, length);
  std::free(data);
  return bytes;
}

// The name also becomes the program folder and the bundle name, so two cases in one test need
// different names to stay apart.
struct PinCase {
  std::string name;
  std::optional<std::string> appPathText;  // nothing: no app-path.txt at all
  std::optional<std::string> infoPlist;    // nothing: no Info.plist
  std::string expectedVersion;
};

class PinnedVersion : public kuv::test::Sandbox {
 protected:
  // The bundle lives under the temporary HOME; app-path.txt beside argv[0].
  std::string programIn(const PinCase& c) {
    const auto programDir = root() / c.name / "bin";
    const auto bundle = home() / "Applications" / (c.name + ".app");
    std::filesystem::create_directories(programDir);
    if (c.appPathText) {
      std::string text = *c.appPathText;
      // Only the first marker is replaced, and 8 is its length. The surrounding text stays as it
      // is, so a case can put white space or stray bytes around a real path that is not known
      // until the test runs.
      if (const auto at = text.find("@BUNDLE@"); at != std::string::npos) {
        text.replace(at, 8, bundle.string());
      }
      writeFile(programDir / "app-path.txt", text);
    }
    // Without an Info.plist the bundle folder is not created here either, so such a case names an
    // application that does not exist.
    if (c.infoPlist) {
      writeFile(bundle / "Contents" / "Info.plist", *c.infoPlist);
    }
    // Just a name for argv[0]: nothing is put at this path unless a test copies a program there.
    return (programDir / "kuv-native-host").string();
  }

  // The version as the running host reports it ("helperVersion").
  std::string reportedVersion(
      const std::string& argv0,
      const std::filesystem::path& program = kuv::test::binaryPath("kuv-native-host"),
      const std::filesystem::path& cwd = {}) {
    kuv::test::SpawnOptions options;
    options.program = program.string();
    options.argv0 = argv0;
    options.cwd = cwd.string();
    options.env = {{"HOME", home().string()}};
    options.unsetEnv = {"DISPLAY"};
    auto host = kuv::test::Subprocess::spawn(options);
    // A message of unknown type suffices, since even its error reply carries helperVersion and no
    // desktop application is needed.
    EXPECT_TRUE(host->writeStdin(kuv::test::frame(R"({"type":"none"})")));
    host->closeStdin();
    const std::string out = host->readAllStdout(20s);
    EXPECT_EQ(host->wait(20s), std::optional<int>(0));
    // Anything shorter than the length field has no reply in it, and substr(4) would throw on it.
    if (out.size() < 4) {
      ADD_FAILURE() << "no reply";
      return "<none>";
    }
    // What follows the first four bytes is parsed as one document, so a second reply after the
    // first would make the parse throw.
    const json reply = json::parse(out.substr(4));
    EXPECT_EQ(reply["error"], "Unknown KUV native message.");
    return reply["helperVersion"].get<std::string>();
  }
};

TEST_F(PinnedVersion, ReadsTheBundleNamedBesideTheProgram) {
  const std::string version = "<key>CFBundleShortVersionString</key><string>2.4.1</string>";
  // White space is trimmed at both ends, including the no-break space (c2 a0) and the line
  // separator (e2 80 a8). A number is not turned into text, and an empty version counts as none.
  // The cases with a missing or blank path also rely on the machine having no administrator's
  // choice in /etc/kuv-helpers, which would otherwise step in.
  const std::vector<PinCase> cases = {
      {"xml", "@BUNDLE@", xmlPlist(version), "2.4.1"},
      {"binary", "@BUNDLE@", binaryPlist("3.0 (beta)"), "3.0 (beta)"},
      {"trailingLineEnd", "@BUNDLE@\n", xmlPlist(version), "2.4.1"},
      {"surroundingWhiteSpace", " \t\r\n@BUNDLE@\xc2\xa0\xe2\x80\xa8\r\n", xmlPlist(version),
       "2.4.1"},
      {"noAppPath", std::nullopt, xmlPlist(version), ""},
      {"emptyAppPath", "", xmlPlist(version), ""},
      {"blankAppPath", " \n\t\n", xmlPlist(version), ""},
      {"appPathNotUtf8", "@BUNDLE@\xff", xmlPlist(version), ""},
      {"noInfoPlist", "@BUNDLE@", std::nullopt, ""},
      {"notAPlist", "@BUNDLE@", "this is not a property list", ""},
      {"emptyPlistFile", "@BUNDLE@", "", ""},
      {"topLevelArray", "@BUNDLE@",
       R"(<?xml version="1.0"?><plist version="1.0"><array><string>2.4.1</string></array></plist>)",
       ""},
      {"emptyVersion", "@BUNDLE@", xmlPlist("<key>CFBundleShortVersionString</key><string/>"), ""},
      {"numericVersion", "@BUNDLE@",
       xmlPlist("<key>CFBundleShortVersionString</key><integer>2</integer>"), ""},
      {"noVersion", "@BUNDLE@", xmlPlist("<key>CFBundleVersion</key><string>9</string>"), ""},
      {"binaryEmptyVersion", "@BUNDLE@", binaryPlist(""), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reportedVersion(programIn(c)), c.expectedVersion);
  }
}

// Only argv[0]'s directory counts: the real binary's own directory holds no
// app-path.txt, and a bare program name has no directory with one.
TEST_F(PinnedVersion, UsesTheDirectoryOfArgvZero) {
  const PinCase c{"argv0", "@BUNDLE@", binaryPlist("7.7"), "7.7"};
  const std::string argv0 = programIn(c);
  EXPECT_EQ(reportedVersion(argv0), "7.7");
  // A bare name leads to the folder of the built binary, not to the one prepared above, so 7.7
  // must not appear.
  EXPECT_EQ(reportedVersion("kuv-native-host"), "");
}

// A browser may start the host by a bare name found in PATH. That name says
// nothing about the current directory: the installed application is the one
// named beside the executable, never an "app-path.txt" wherever the caller
// happens to be.
TEST_F(PinnedVersion, ABareProgramNameMeansTheExecutablesOwnDirectory) {
  const auto installed =
      std::filesystem::path(programIn({"installed", "@BUNDLE@", binaryPlist("7.7"), "7.7"}));
  // The real binary goes beside the first app-path.txt. The second folder gets a complete layout
  // but serves only as the current directory, so a reply of 6.6 would reveal a lookup there.
  std::filesystem::copy_file(kuv::test::binaryPath("kuv-native-host"), installed);
  const auto elsewhere =
      std::filesystem::path(programIn({"elsewhere", "@BUNDLE@", binaryPlist("6.6"), "6.6"}))
          .parent_path();

  EXPECT_EQ(reportedVersion("kuv-native-host", installed, elsewhere), "7.7");
  // With a full path in argv[0] the current directory must not matter either.
  EXPECT_EQ(reportedVersion(installed.string(), installed, elsewhere), "7.7");
  // The build's own directory names no application at all.
  EXPECT_EQ(reportedVersion("kuv-native-host", kuv::test::binaryPath("kuv-native-host"), elsewhere),
            "");
}

// A version so long that even the "too large" stand-in would pass the browser
// limit: the host still answers, without the version, and keeps going.
TEST_F(PinnedVersion, AnswersEvenWhenTheVersionOverflowsTheBrowserLimit) {
  // At 1'100'000 characters the version alone exceeds 1 MiB (1'048'576 bytes), the most a browser
  // accepts in one message from a host. The expected version of the case is not used here.
  const PinCase c{"huge", "@BUNDLE@", binaryPlist(std::string(1'100'000, '9')), ""};
  kuv::test::SpawnOptions options;
  options.program = kuv::test::binaryPath("kuv-native-host").string();
  options.argv0 = programIn(c);
  options.env = {{"HOME", home().string()}};
  options.unsetEnv = {"DISPLAY"};
  auto host = kuv::test::Subprocess::spawn(options);
  ASSERT_TRUE(host->writeStdin(kuv::test::frame(R"({"type":"none"})") +
                               kuv::test::frame(R"({"action":"option-state-v20"})")));
  host->closeStdin();
  const std::string out = host->readAllStdout(20s);
  EXPECT_EQ(host->wait(20s), std::optional<int>(0));
  const std::string expected = R"({"error":"KUV reply is too large for the browser.","ok":false})";
  // Compared byte for byte, so the order of the keys counts too. Two equal frames show that the
  // first oversized reply did not end the host.
  EXPECT_EQ(out, kuv::test::frame(expected) + kuv::test::frame(expected));
}

// The administrator's choice (/etc/kuv-helpers/app-path.txt, here in an
// overlay of /etc that only the test's mount namespace sees) counts for a
// host started from a folder with no app-path.txt, or an empty one; one
// beside the program comes first.
TEST_F(PinnedVersion, TheAdministratorsChoiceCountsWhenNoneIsBesideTheProgram) {
  writeFile(root() / "Admin.app/Contents/Info.plist", binaryPlist("2.1"));
  writeFile(root() / "Mine.app/Contents/Info.plist", binaryPlist("3.0"));
  const struct {
    std::string folder;
    std::optional<std::string> besideProgram;
  } cases[] = {
      {"own", (root() / "Mine.app").string() + "\n"}, {"none", std::nullopt}, {"empty", ""}};
  // Given to the script in this order: the application path becomes $0, the sandbox root $1, and
  // the program folders remain after the shift.
  std::vector<std::string> arguments{(root() / "Admin.app").string(), root().string()};
  for (const auto& c : cases) {
    const auto folder = root() / c.folder;
    std::filesystem::create_directories(folder);
    // The script starts the link by its path, so argv[0] names this folder although the executable
    // itself lies elsewhere.
    std::filesystem::create_symlink(kuv::test::binaryPath("kuv-native-host"),
                                    folder / "kuv-native-host");
    if (c.besideProgram) {
      writeFile(folder / "app-path.txt", *c.besideProgram);
    }
    arguments.push_back(folder.string());
  }
  // An overlay mount needs both folders to exist beforehand and to be on the same file system;
  // having them under one root meets this.
  std::filesystem::create_directories(root() / "etc-upper");
  std::filesystem::create_directories(root() / "etc-work");
  // In the printf text, octal 035 is 29, the length of the query, followed by the three zero bytes
  // of the length field. On the way back, tail drops the first four bytes of the reply, and echo
  // adds the line end that the reply lacks, so each folder yields one line of JSON.
  auto options = kuv::test::privateMountsScript(
      "set -eu\n"
      "mount -t overlay overlay -o lowerdir=/etc,upperdir=\"$1/etc-upper\",workdir=\"$1/etc-work\" "
      "/etc\n"
      "mkdir -p /etc/kuv-helpers\n"
      "echo \"$0\" >/etc/kuv-helpers/app-path.txt\n"
      "shift\n"
      "for folder in \"$@\"; do\n"
      "  printf '\\035\\000\\000\\000{\"action\":\"option-state-v20\"}' |\n"
      "    \"$folder/kuv-native-host\" chrome-extension://x/ | tail -c +5\n"
      "  echo\n"
      "done\n",
      arguments);
  options.env = {{"HOME", home().string()}};
  options.unsetEnv = {"DISPLAY"};
  const auto r = kuv::test::runToExit(options, 60s);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> versions;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    versions.push_back(json::parse(line).at("helperVersion").get<std::string>());
  }
  // In the order of the folders: its own choice wins, while a missing file and an empty one both
  // fall back to the administrator's.
  EXPECT_EQ(versions, (std::vector<std::string>{"3.0", "2.1", "2.1"})) << r.out << r.err;
}

TEST_F(PinnedVersion, InstalledAppPathNeedsAnExistingBundle) {
  const auto programDir = root() / "bin";
  const std::string argv0 = (programDir / "kuv-native-host").string();
  const auto bundle = home() / "KUV.app";

  // The path is well formed but the bundle is not there yet, so both functions must give nothing
  // rather than an unusable path.
  writeFile(programDir / "app-path.txt", bundle.string() + "\n");
  EXPECT_EQ(kuv::host::installedAppPath(argv0), std::nullopt);
  EXPECT_EQ(kuv::host::pinnedAppVersion(argv0), std::nullopt);

  // Writing this file brings the bundle into being, and the same app-path.txt now counts. The path
  // comes back without its line end.
  writeFile(bundle / "Contents" / "Info.plist", binaryPlist("5.1"));
  EXPECT_EQ(kuv::host::installedAppPath(argv0), std::optional<std::string>(bundle.string()));
  EXPECT_EQ(kuv::host::pinnedAppVersion(argv0), std::optional<std::string>("5.1"));

  // The valid layout is still in place, so an empty argv[0] gives nothing because it leads to no
  // folder, not because the application is missing.
  EXPECT_EQ(kuv::host::installedAppPath(""), std::nullopt);
  EXPECT_EQ(kuv::host::pinnedAppVersion(""), std::nullopt);
}

TEST_F(PinnedVersion, SettingsCarryTheConstantsAndTheTracePathUnderHome) {
  ::setenv("HOME", home().c_str(), 1);
  // HOME has to be set before this call, since the trace path is built from it. The program folder
  // does not exist, and the missing version becomes an empty string instead of an error.
  const auto settings = kuv::host::makeHostSettings((root() / "nowhere" / "host").string());
  EXPECT_EQ(settings.hostVersion, "");
  EXPECT_EQ(settings.appBase, "http://127.0.0.1:18766");
  EXPECT_EQ(settings.legacyBase, "http://127.0.0.1:18767");
  EXPECT_EQ(settings.requiredProtocol, "kuv-prepared-job-v1");
  // Stays at 2.1 although no application was found, so it does not depend on the installed
  // version.
  EXPECT_EQ(settings.requiredBridgeAppVersion, "2.1");
  EXPECT_EQ(settings.runtimeTraceURL,
            home() / "Library/Application Support/KUV/Diagnostics/runtime-transport-trace.log");
}

}  // namespace
