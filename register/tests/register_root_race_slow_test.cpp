// sudo kuv-register --system --check while another user swaps two links of
// theirs, over and over, on the way to the program root's manifest names: one
// leads to root's own copy of the host, the other to the user's program.
// Judged on the path and started by it, the check ran the user's program as
// root in about one run of eight; nothing the user owns may ever run.

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "register/tests/register_fixture.hpp"
#include "support/this_build.hpp"

namespace {

// A process of `uid` that exchanges two names in `folder` until it is stopped.
class LinkSwapper {
 public:
  LinkSwapper(const fs::path& folder, const std::string& one, const std::string& other, uid_t uid) {
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here on: the test runs threads.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
          ::setresuid(uid, uid, uid) != 0) {
        ::_exit(1);
      }
      for (;;) {
        ::syscall(SYS_renameat2, dir, one.c_str(), dir, other.c_str(), RENAME_EXCHANGE);
      }
    }
    ::close(dir);
  }
  ~LinkSwapper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  LinkSwapper(const LinkSwapper&) = delete;
  LinkSwapper& operator=(const LinkSwapper&) = delete;

  [[nodiscard]] bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

TEST_F(Register, RootNeverStartsAProgramAUserSwapsIn) {
  // Root's own copy of the host, in a folder only root can change.
  const auto hosts = root() / "usr/lib/kuv-helpers";
  fs::create_directories(hosts);
  fs::copy_file(kuv::test::binaryPath("kuv-native-host"), hosts / "kuv-native-host");
  // Where root can write and the user cannot: a program that got here ran as root.
  const auto ran = root() / "ran-as-root";
  fs::create_directories(ran);
  const auto links = scratch() / "links";
  writeFile(scratch() / "theirs/kuv-native-host",
            "#!/bin/sh\necho ran >> '" + (ran / "marker").string() + "'\n", 0755);
  fs::create_directories(links);
  fs::create_directory_symlink(hosts, links / "current");
  fs::create_directory_symlink(scratch() / "theirs", links / "spare");
  handOverToUser();

  const int runs = kuv::test::soakRounds(200);
  kuv::test::Completed r;
  {
    const LinkSwapper swapper(links, "current", "spare", kUser);
    ASSERT_TRUE(swapper.running());
    r = checkAsRoot(links / "current/kuv-native-host", runs);
    EXPECT_TRUE(swapper.running()) << "the swapping stopped before the checks did";
  }
  EXPECT_FALSE(fs::exists(ran / "marker")) << "the user's program ran as root";
  EXPECT_FALSE(contains(r.out, ": ok\n")) << "root started a program in a folder of the user's";

  // Every run refused, naming the user's folder on the way.
  std::map<std::string, int> lines;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);) {
    ++lines[line];
  }
  ASSERT_EQ(lines.size(), 1U) << r.out;
  EXPECT_EQ(lines.begin()->second, runs);
  EXPECT_TRUE(lines.begin()->first.starts_with(
      "chromium: com.tamsory.kuv.native: not started as root: " + scratch().string() +
      " belongs to "))
      << r.out;
}

}  // namespace
