/*
 * Confines forked children with confineThisProcess and checks what each Landlock ABI still lets
 * them do. A process cannot shed its confinement, so the test process itself stays unconfined. In
 * most tests the child tries a fixed list of actions and sends their outcomes through a pipe as
 * name=outcome lines, which tryConfined turns into a map. The actions run in order, and some use
 * files that earlier ones made. Tests skip themselves where the kernel's Landlock offers too
 * little.
 */
#include "platform/self_confinement.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/landlock.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/file_descriptor.hpp"
#include "support/sandbox.hpp"

namespace kuv::platform {
namespace {

namespace fs = std::filesystem;

// With this flag, a null attribute and size 0, the call makes no ruleset but returns the highest
// ABI the kernel supports. It fails where Landlock is missing or switched off, which counts as 0.
int kernelAbi() {
  const long abi =
      ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

// "ok" when the call succeeded, else the name of its error.
std::string outcome(bool succeeded) {
  // Reads errno, so it has to be called right after the action, before another call can change it.
  return succeeded ? "ok" : std::string(strerrorname_np(errno));
}

// Starts the program in a child of its own. A failed execl comes back as exit status 100 + errno
// and is put back into errno here, where outcome() finds it: EACCES, which is 13, travels as 113.
// This relies on the programs themselves ending with a status below 100.
bool runs(const std::string& program) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::execl(program.c_str(), program.c_str(), "--version", static_cast<char*>(nullptr));
    ::_exit(100 + errno);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  if (WIFEXITED(status) && WEXITSTATUS(status) >= 100) errno = WEXITSTATUS(status) - 100;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Two folders the child may write, a folder it may not, and a listener of
// the parent's on an abstract socket.
class SelfConfinementTest : public kuv::test::Sandbox {
 protected:
  // Runs again for each ABI within one test. The socket's name is the same throughout the process,
  // so the old listener has to be gone before bind, which would otherwise find the name in use.
  void SetUp() override {
    Sandbox::SetUp();
    fs::create_directories(first());
    fs::create_directories(second());
    writeFile(outside() / "existing", "kept");
    writeFile(first() / "moved", "moves");
    listener_ = FileDescriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    address_.sun_family = AF_UNIX;
    const std::string name = "kuv-confinement-test-" + std::to_string(::getpid());
    // An abstract name starts after a zero byte, left in place by the empty initializer. Each byte
    // counted in the length belongs to the name, so the length stops right after it: for process
    // 1234 the name has 25 characters and the length is 2 + 1 + 25 = 28.
    std::memcpy(address_.sun_path + 1, name.data(), name.size());
    addressLength_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address_), addressLength_), 0);
    ASSERT_EQ(::listen(listener_.get(), 4), 0);
  }

  [[nodiscard]] fs::path first() const { return root() / "first"; }
  [[nodiscard]] fs::path second() const { return root() / "second"; }
  [[nodiscard]] fs::path outside() const { return root() / "outside"; }

  // The cap on the ABI lets a newer kernel be tested as if it knew only an older one.
  [[nodiscard]] ConfinementRules rules(int highestAbi) const {
    ConfinementRules rules;
    rules.writableFolders = {first(), second()};
    rules.startablePrograms = {"/usr/bin/true"};
    rules.highestAbi = highestAbi;
    return rules;
  }

  // Confines a child with `rules` (after `before`), tries every action there
  // and returns each one's outcome, plus "abi" and "because".
  std::map<std::string, std::string> tryConfined(const ConfinementRules& rules,
                                                 const std::function<void()>& before = {}) {
    int report[2];
    EXPECT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    // The child reports through the pipe because a gtest failure recorded in it would not reach
    // the parent. It leaves with _exit, so it neither goes on with the parent's tests nor runs its
    // exit handlers.
    if (child == 0) {
      ::close(report[0]);
      // Runs in the child while it is still unconfined.
      if (before) before();
      const Confinement confinement = confineThisProcess(rules);
      std::string lines = "abi=" + std::to_string(confinement.abi) +
                          "\nbecause=" + confinement.unconfinedBecause + "\n";
      for (const auto& [name, action] : actions()) {
        lines += name + "=" + outcome(action()) + "\n";
      }
      (void)!::write(report[1], lines.data(), lines.size());
      ::_exit(0);
    }
    ::close(report[1]);
    std::string text;
    char buffer[4096];
    // Ends when the child exits, which works only because the parent has closed its own copy of
    // the write end above.
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(report[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::map<std::string, std::string> results;
    // Each line is split at its first "=", so a reason may contain more of them: "create
    // outside=EACCES" gives the key "create outside" and the value "EACCES".
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      const std::string line = text.substr(at, end - at);
      const std::size_t equals = line.find('=');
      results[line.substr(0, equals)] = line.substr(equals + 1);
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return results;
  }

  // Only builds the list; the actions run when the child calls them. Their order matters: "move
  // outside" needs the file that "make a folder inside" creates, and "truncate outside" finds its
  // file only if "remove outside" was refused. The signal sent is 0, which checks permission and
  // delivers nothing.
  [[nodiscard]] std::vector<std::pair<std::string, std::function<bool()>>> actions() const {
    auto create = [](const fs::path& path) {
      // O_EXCL makes this fail on a file that is already there, so success means a new one was
      // created.
      const FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      return fd.get() >= 0;
    };
    const fs::path existing = outside() / "existing";
    return {
        {"create inside", [=, this] { return create(first() / "new"); }},
        {"make a folder inside",
         [=, this] {
           return ::mkdir((second() / "sub").c_str(), 0700) == 0 &&
                  create(second() / "sub" / "new");
         }},
        {"create outside", [=, this] { return create(outside() / "new"); }},
        {"read outside",
         [=, this] {
           const FileDescriptor fd(::open(existing.c_str(), O_RDONLY | O_CLOEXEC));
           char bytes[4] = {};
           return fd.get() >= 0 && ::read(fd.get(), bytes, 4) == 4 &&
                  std::string(bytes, 4) == "kept";
         }},
        {"write outside",
         [=, this] {
           // Opening for writing is enough to be refused, and without O_TRUNC it leaves the
           // content alone for the later checks.
           return FileDescriptor(::open(existing.c_str(), O_WRONLY | O_CLOEXEC)).get() >= 0;
         }},
        {"remove outside", [=, this] { return ::unlink(existing.c_str()) == 0; }},
        {"truncate outside", [=, this] { return ::truncate(existing.c_str(), 0) == 0; }},
        {"move between the folders",
         [=, this] {
           return ::rename((first() / "moved").c_str(), (second() / "moved").c_str()) == 0;
         }},
        {"move outside",
         [=, this] {
           return ::rename((second() / "sub" / "new").c_str(), (outside() / "new").c_str()) == 0;
         }},
        {"write to /dev/null",
         [] { return FileDescriptor(::open("/dev/null", O_WRONLY | O_CLOEXEC)).get() >= 0; }},
        {"start the allowed program", [] { return runs("/usr/bin/true"); }},
        {"start another program", [] { return runs("/usr/bin/env"); }},
        {"signal a process outside", [] { return ::kill(::getppid(), 0) == 0; }},
        {"reach an abstract socket outside",
         [this] {
           // The parent does not need to accept: connect succeeds as soon as the connection is in
           // the listener's backlog.
           const FileDescriptor client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
           return ::connect(client.get(), reinterpret_cast<const sockaddr*>(&address_),
                            addressLength_) == 0;
         }},
    };
  }

  FileDescriptor listener_{-1};
  sockaddr_un address_{};
  socklen_t addressLength_ = 0;
};

// What each ABI refuses: writes and execution from the first, moves between
// folders only where they are granted (refused altogether on ABI 1),
// truncation from the third, signals and abstract sockets of processes outside
// from the sixth. Reading, the writable folders and /dev/null stay open.
TEST_F(SelfConfinementTest, EachAbiRefusesWhatItKnowsOutsideTheFolders) {
  const int kernel = kernelAbi();
  if (kernel == 0) GTEST_SKIP() << "this kernel offers no Landlock";
  for (const int abi : {1, 2, 3, 5, 6, kernel}) {
    // ABIs the kernel does not know are passed over; the kernel's own comes last, so one newer
    // than 6 is tried too.
    if (abi > kernel) continue;
    SCOPED_TRACE("ABI " + std::to_string(abi));
    // The actions leave files behind, and "create inside" would fail on its own file from the
    // round before, so each ABI starts with fresh folders.
    fs::remove_all(root());
    SetUp();
    const auto refused = [](bool refusedHere) { return refusedHere ? "refused" : "ok"; };
    const std::map<std::string, std::string> expected = {
        {"create inside", "ok"},
        {"make a folder inside", "ok"},
        {"create outside", "refused"},
        {"write outside", "refused"},
        {"remove outside", "refused"},
        {"truncate outside", refused(abi >= 3)},
        {"read outside", "ok"},
        {"move between the folders", refused(abi < 2)},
        {"move outside", "refused"},
        {"write to /dev/null", "ok"},
        {"start the allowed program", "ok"},
        {"start another program", "refused"},
        {"signal a process outside", refused(abi >= 6)},
        {"reach an abstract socket outside", refused(abi >= 6)},
    };
    auto results = tryConfined(rules(abi));
    EXPECT_EQ(results["abi"], std::to_string(abi)) << results["because"];
    for (const auto& [action, wanted] : expected) {
      const std::string& seen = results[action];
      // Landlock refuses file access with EACCES, signals and abstract sockets with EPERM, and
      // some moves between folders with EXDEV. Another error, such as ENOENT, keeps its name and
      // fails the comparison, so a broken setup does not pass for a refusal.
      const bool wasRefused = seen == "EACCES" || seen == "EPERM" || seen == "EXDEV";
      EXPECT_EQ(seen == "ok" ? "ok" : (wasRefused ? "refused" : seen), wanted) << action;
    }
    // What was refused left the files as they were.
    EXPECT_EQ(readFile(outside() / "existing"), abi >= 3 ? "kept" : "");
    EXPECT_FALSE(fs::exists(outside() / "new"));
  }
}

// A program that moves files between its folders runs unconfined where every
// such move would be refused, and says why; nothing is refused then.
TEST_F(SelfConfinementTest, MovesBetweenFoldersAreNeverBrokenByTheFirstAbi) {
  if (kernelAbi() == 0) GTEST_SKIP() << "this kernel offers no Landlock";
  // Capped at 1, so that the case arises on newer kernels too.
  auto withMoves = rules(1);
  withMoves.movesBetweenFolders = true;
  auto results = tryConfined(withMoves);
  EXPECT_EQ(results["abi"], "0");
  EXPECT_NE(results["because"].find("ABI 1"), std::string::npos) << results["because"];
  EXPECT_EQ(results["move between the folders"], "ok");
  // An action that even ABI 1 refuses succeeds here, which shows that the child is not confined at
  // all.
  EXPECT_EQ(results["create outside"], "ok");
}

// A session bus at an abstract address stays reachable when asked for;
// signals to processes outside are still refused.
TEST_F(SelfConfinementTest, AbstractSocketsStayReachableWhenAskedFor) {
  if (kernelAbi() < 6) GTEST_SKIP() << "this kernel's Landlock does not scope sockets";
  auto reaching = rules(kernelAbi());
  reaching.reachesAbstractSockets = true;
  auto results = tryConfined(reaching);
  EXPECT_EQ(results["reach an abstract socket outside"], "ok");
  EXPECT_EQ(results["signal a process outside"], "EPERM");
  EXPECT_EQ(results["create outside"], "EACCES");
}

// A thread started before would stay unconfined: then nothing is confined,
// and the result says so rather than pretending.
TEST_F(SelfConfinementTest, AProcessWithAnotherThreadIsNotHalfConfined) {
  if (kernelAbi() == 0) GTEST_SKIP() << "this kernel offers no Landlock";
  int release[2];
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  // The thread has to start in the child, since fork copies only the calling thread. It waits on a
  // pipe that nobody writes to and whose write end the child itself holds open, so it is still
  // alive when the confinement is attempted.
  auto results = tryConfined(rules(kernelAbi()), [&] {
    std::thread([fd = release[0]] {
      char byte;
      (void)!::read(fd, &byte, 1);
    }).detach();
  });
  ::close(release[0]);
  ::close(release[1]);
  EXPECT_EQ(results["abi"], "0");
  EXPECT_NE(results["because"].find("threads"), std::string::npos) << results["because"];
  EXPECT_EQ(results["create outside"], "ok");
}

// Named folders and programs that do not exist get no rule and are reported;
// the rest of the confinement holds.
TEST_F(SelfConfinementTest, MissingFoldersAndProgramsGetNoRule) {
  if (kernelAbi() == 0) GTEST_SKIP() << "this kernel offers no Landlock";
  // Forks by itself because tryConfined does not pass on the list of unreachable paths; the exit
  // status is 0 only if all four checks hold.
  const pid_t child = ::fork();
  if (child == 0) {
    ConfinementRules rules;
    rules.writableFolders = {root() / "absent", first()};
    rules.startablePrograms = {root() / "no-such-program"};
    const Confinement confinement = confineThisProcess(rules);
    // The comparison is exact: the missing folder comes first, then the missing program, and the
    // folder that exists is not listed.
    const bool reported = confinement.unreachable ==
                          std::vector<fs::path>{root() / "absent", root() / "no-such-program"};
    // Nothing grants the sandbox's root, so the missing folder cannot be created afterwards
    // either: its rule is left out, not moved up to its parent.
    const bool absentStaysShut = ::mkdir((root() / "absent").c_str(), 0700) != 0;
    const bool firstOpen = ::mkdir((first() / "sub").c_str(), 0700) == 0;
    ::_exit(confinement.confined() && reported && absentStaysShut && firstOpen ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace kuv::platform
