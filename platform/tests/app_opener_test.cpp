#include "platform/app_opener.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "support/sandbox.hpp"

namespace kuv::platform {
namespace {

class AppOpenerTest : public kuv::test::Sandbox {
 protected:
  // A stand-in opener that records its arguments one per line.
  std::filesystem::path recordingOpener() {
    const auto script = root() / "opener";
    writeFile(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n",
              0755);
    return script;
  }
};

TEST_F(AppOpenerTest, PassesArgumentsUnchanged) {
  const auto script = recordingOpener();
  SpawnAppOpener opener(script);
  const std::vector<std::vector<std::string>> rows = {
      {"/Applications/KUV.app"},       {"-g", "/Applications/KUV.app"},  {"-b", "com.tamsory.kuv"},
      {"-g", "-b", "com.tamsory.kuv"}, {"path with spaces; $(not run)"},
  };
  for (const auto& row : rows) {
    std::filesystem::remove(script.string() + ".args");
    opener.open(row);  // returns once the opener has exited
    std::string expected;
    for (const auto& a : row) {
      expected += a + "\n";
    }
    EXPECT_EQ(readFile(script.string() + ".args"), expected);
  }
}

TEST_F(AppOpenerTest, OpenerThatNeverExitsIsTerminated) {
  const auto script = root() / "stuck";
  const auto mark = root() / "terminated";
  writeFile(script,
            "#!/bin/sh\ntrap 'echo TERM > \"" + mark.string() +
                "\"; exit 143' TERM\necho started > \"$0.started\"\n"
                "while :; do sleep 0.05; done\n",
            0755);
  SpawnAppOpener opener(script, std::chrono::milliseconds(300));
  opener.open({"-b", "com.tamsory.kuv"});
  // open() has returned, so the opener was reaped; its trap shows it got SIGTERM.
  EXPECT_EQ(readFile(script.string() + ".started"), "started\n");
  EXPECT_EQ(readFile(mark), "TERM\n");
}

TEST_F(AppOpenerTest, OpenerIgnoringTerminationIsKilledAndReaped) {
  const auto script = root() / "stubborn";
  writeFile(script, "#!/bin/sh\ntrap '' TERM\necho $$ > \"$0.pid\"\nwhile :; do sleep 0.05; done\n",
            0755);
  SpawnAppOpener opener(script, std::chrono::milliseconds(200));
  opener.open({});
  const pid_t pid = std::stoi(readFile(script.string() + ".pid"));
  // Reaped: the pid no longer names our child (no zombie left behind).
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(AppOpenerTest, MissingOpenerIsIgnored) {
  SpawnAppOpener missing(root() / "does-not-exist");
  missing.open({"-b", "com.tamsory.kuv"});
  SpawnAppOpener none{std::filesystem::path()};
  none.open({"x"});
  SUCCEED() << "returned without starting anything";
}

TEST(SystemOpenerPath, BesideTheRunningExecutable) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  EXPECT_EQ(systemOpenerPath(), std::filesystem::path(self).parent_path() / "kuv-open");
}

}  // namespace
}  // namespace kuv::platform
