// Drives the real kuv-open against fake application bundles and desktop
// entries whose program records that it ran, with what and how.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "support/sandbox.hpp"
#include "support/subprocess.hpp"

namespace {

using kuv::test::Subprocess;

// Field 6 of /proc/PID/stat is the session id, compared with the test's own to see whether the
// program was detached. The "-unset" default tells an unset variable from an empty one. The record
// is written under a temporary name and then renamed, so a reader polling for it never sees half a
// file.
constexpr const char* kRecorder =
    "#!/bin/sh\n"
    "sid=$(cut -d' ' -f6 /proc/$$/stat)\n"
    "{ echo \"args=$*\"; echo \"background=${KUV_OPEN_BACKGROUND-unset}\";\n"
    "  if [ \"$sid\" = \"$TEST_SID\" ]; then echo test-session; else echo own-session; fi;\n"
    "  if [ -t 0 ] || [ -p /dev/stdin ]; then echo stdin-inherited; else echo stdin-null; fi;\n"
    "} > \"$RECORD.tmp\" && mv \"$RECORD.tmp\" \"$RECORD\"\n";

// The name is inserted without escaping, so it must not contain XML markup characters.
std::string plist(const std::string& executable) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleExecutable</key><string>" +
         executable + "</string></dict></plist>\n";
}

class OpenTool : public kuv::test::Sandbox {
 protected:
  std::filesystem::path record() const { return root() / "record"; }
  // What the last run printed on standard error.
  [[nodiscard]] const std::string& lastStderr() const { return lastStderr_; }

  // Returns the exit status of kuv-open, or -1 if there is none within 20 seconds, a value no real
  // exit status can have. The launched program inherits RECORD and TEST_SID through this
  // environment.
  int run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    env["RECORD"] = record().string();
    env["HOME"] = home().string();
    env["TEST_SID"] = std::to_string(::getsid(0));
    if (env.count("XDG_DATA_DIRS") == 0) {
      // Points at a directory that is not created, so desktop entries installed on the host cannot
      // be found by accident.
      env["XDG_DATA_DIRS"] = (root() / "no-system-data").string();
    }
    kuv::test::SpawnOptions options;
    options.program = kuv::test::binaryPath("kuv-open").string();
    options.args = args;
    options.env = env;
    // Values from the shell that runs the tests would otherwise change the lookup or the recorded
    // background line.
    options.unsetEnv = {"XDG_DATA_HOME", "KUV_OPEN_BACKGROUND"};
    auto child = Subprocess::spawn(options);
    const auto status = child->wait(std::chrono::seconds(20));
    lastStderr_ = child->stderrText();
    return status.value_or(-1);
  }

  // The detached program finishes on its own time; wait for its record.
  std::string awaitRecord() {
    // Up to 1000 pauses of 10 ms, about 10 seconds. A program that never ran yields a readable
    // marker, so the comparison fails with a clear message.
    for (int i = 0; i < 1000 && !std::filesystem::exists(record()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::filesystem::exists(record()) ? readFile(record()) : std::string("<never ran>");
  }

  // The script is always stored as kuv-app, whatever name the property list gives, so a test can
  // declare a bad name while a runnable program sits in the bundle.
  std::filesystem::path bundle(const std::string& executableName) {
    const auto app = root() / "KUV.app";
    writeFile(app / "Contents/Info.plist", plist(executableName));
    writeFile(app / "Contents/MacOS/kuv-app", kRecorder, 0755);
    return app;
  }

 private:
  std::string lastStderr_;
};

TEST_F(OpenTool, OpensBundleByPathDetached) {
  struct Row {
    std::vector<std::string> extra;
    std::string background;
  };
  const auto app = bundle("kuv-app");
  for (const Row& row : {Row{{}, "unset"}, Row{{"-g"}, "1"}}) {
    // Without this, the second row would read the record left by the first.
    std::filesystem::remove(record());
    auto args = row.extra;
    args.push_back(app.string());
    EXPECT_EQ(run(args), 0);
    // The args line is empty because the bundle path is used up by kuv-open and not passed on.
    // Only -g sets the background variable, to 1.
    EXPECT_EQ(awaitRecord(), "args=\nbackground=" + row.background + "\nown-session\nstdin-null\n");
  }
}

TEST_F(OpenTool, RefusesBundlesThatPointOutside) {
  // The executable must be a plain file name: names with a slash, the parent directory and an
  // empty name are all refused.
  for (const std::string name : {"../../evil", "sub/kuv-app", "..", ""}) {
    const auto app = bundle(name);
    EXPECT_EQ(run({app.string()}), 1) << name;
  }
  EXPECT_EQ(run({(root() / "missing.app").string()}), 1);
  const auto broken = root() / "Broken.app";
  writeFile(broken / "Contents/Info.plist", "not a property list");
  EXPECT_EQ(run({broken.string()}), 1);
  // A program started by mistake would run detached, so give it time to leave a record before
  // checking that there is none.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(std::filesystem::exists(record()));
}

TEST_F(OpenTool, ExecutableThatCannotRunIsReported) {
  const auto app = bundle("kuv-app");
  // This replaces the whole mode and leaves no execute bit, so the exec fails even when the tests
  // run as root.
  std::filesystem::permissions(app / "Contents/MacOS/kuv-app", std::filesystem::perms::owner_read);
  EXPECT_EQ(run({app.string()}), 1);
}

// Started with its standard descriptors closed, kuv-open must still learn
// that the exec failed.
TEST_F(OpenTool, ExecFailureIsReportedWithStandardDescriptorsClosed) {
  const auto app = bundle("kuv-app");
  std::filesystem::permissions(app / "Contents/MacOS/kuv-app", std::filesystem::perms::owner_read);
  kuv::test::SpawnOptions options;
  options.program = "/bin/sh";
  // The shell closes descriptors 0 to 2 and then becomes kuv-open, with the bundle path as its
  // argument. Files opened after that get the lowest free numbers, so internal descriptors can
  // land where standard input, output and error normally are.
  options.args = {"-c", "exec 0<&- 1>&- 2>&-; exec \"$0\" \"$@\"",
                  kuv::test::binaryPath("kuv-open").string(), app.string()};
  options.env = {{"HOME", home().string()}};
  EXPECT_EQ(kuv::test::runToExit(options, std::chrono::seconds(20)).status, 1);
}

TEST_F(OpenTool, OpensByIdentifierThroughDesktopEntry) {
  const auto program = root() / "bin dir/kuv-app";
  writeFile(program, kRecorder, 0755);
  // The action group comes first with its own Exec line, which must be passed over. The quoted
  // path contains a space, %% stands for one percent sign, and %U and %f disappear because no
  // files are given, leaving --flag, two words and 100%.
  const std::string entry =
      "[Desktop Action New]\nExec=/bin/false\n[Desktop Entry]\nType=Application\nName=KUV\n"
      "Exec=\"" +
      program.string() + "\" --flag \"two words\" 100%% %U %f\n";
  struct Row {
    std::string where;
    std::vector<std::string> args;
    std::string background;
  };
  const std::vector<Row> rows = {
      {"data-home", {"-b", "com.tamsory.kuv"}, "unset"},
      {"data-dirs", {"-g", "-b", "com.tamsory.kuv"}, "1"},
  };
  for (const auto& row : rows) {
    // Both locations are emptied so that only the one named by the row can supply the entry.
    std::filesystem::remove_all(root() / "data-home");
    std::filesystem::remove_all(root() / "data-dirs");
    std::filesystem::remove(record());
    writeFile(root() / row.where / "applications/com.tamsory.kuv.desktop", entry);
    // The list begins with a relative directory, which must not stop the search from reaching the
    // absolute one after it.
    EXPECT_EQ(run(row.args, {{"XDG_DATA_HOME", (root() / "data-home").string()},
                             {"XDG_DATA_DIRS", "relative:" + (root() / "data-dirs").string()}}),
              0)
        << row.where;
    EXPECT_EQ(awaitRecord(), "args=--flag two words 100%\nbackground=" + row.background +
                                 "\nown-session\nstdin-null\n")
        << row.where;
  }
}

TEST_F(OpenTool, UnknownIdentifierAndBadUsage) {
  // A well-formed identifier without an entry and one that tries to climb out of the directory
  // both give 1, while the malformed command lines below give 2.
  EXPECT_EQ(run({"-b", "com.tamsory.kuv"}), 1);
  EXPECT_EQ(run({"-b", "../com.tamsory.kuv"}), 1);
  const std::vector<std::vector<std::string>> usage = {
      {}, {"-g"}, {"-b"}, {"-x", "path"}, {"a", "b"}, {"-g", "-g", "path"}};
  for (const auto& args : usage) {
    EXPECT_EQ(run(args), 2) << args.size();
  }
}

// What kuv-open prints from its arguments and from desktop entries reaches
// the terminal as escapes, never as commands to it.
TEST_F(OpenTool, WhatItPrintsIsSafeForATerminal) {
  writeFile(root() / "data-home/applications/com.tamsory.kuv.desktop",
            "[Desktop Entry]\nType=Application\nName=KUV\nExec=/nonexistent/\x1b[2J\rprog\n");
  // The rows cover text from an identifier, a bundle path, an Exec line and an option name.
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string printed;
  };
  const std::string app = (root() / "Bad\x1b]0;owned\x07.app").string();
  // Escape becomes \x1b, bell \a, carriage return \r, and the byte 0xff, which is not valid UTF-8,
  // becomes \xff.
  const std::vector<Row> rows = {
      {{"-b", "com.x\x1b]0;owned\x07\xff"},
       1,
       "kuv-open: no application for identifier com.x\\x1b]0;owned\\a\\xff\n"},
      {{app},
       1,
       "kuv-open: " + root().string() + "/Bad\\x1b]0;owned\\a.app is not an application bundle\n"},
      {{"-b", "com.tamsory.kuv"}, 1, "kuv-open: cannot start /nonexistent/\\x1b[2J\\rprog\n"},
      {{"-x\r\x1b[K"}, 2, "kuv-open: unknown option '-x\\r\\x1b[K'\nTry 'kuv-open --help'.\n"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(run(row.args, {{"XDG_DATA_HOME", (root() / "data-home").string()}}), row.status);
    // The whole of standard error is compared, so a raw control byte anywhere in it would fail the
    // row.
    EXPECT_EQ(lastStderr(), row.printed);
  }
}

}  // namespace
