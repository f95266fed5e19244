#pragma once

// What the benchmark programs share: starting a child on pipes, its CPU time
// and peak resident set, frames on those pipes, a throw-away workspace with a
// Downloads folder, random contents, medians and flags. Children are started
// with posix_spawn on plain pipes (no reader threads, no read-ahead) because
// start-up and message rates are what is measured: kuv::test::Subprocess
// would add its own costs to every figure.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_descriptor.hpp"

namespace kuv::bench {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kMiB = 1024 * 1024;

// Seconds since `start`.
[[nodiscard]] double secondsSince(Clock::time_point start);

// Ends the run with "<name>: <what>" on stderr and status 1. A workspace
// still open is removed first: a run can leave gigabytes in it.
[[noreturn]] void fail(const std::string& what);
// The name in front of fail()'s messages.
void nameForFailures(std::string name);

// The current environment without `dropped` and without the names in
// `extra`, then `extra`: the whole environment of a child.
[[nodiscard]] std::vector<std::string> childEnvironment(
    const std::map<std::string, std::string>& extra, const std::vector<std::string>& dropped);

// One child process: stdin on a pipe of ours, stdout on a pipe of ours or a
// descriptor given at the start. A child still running when this goes is
// killed and reaped, so a failed run leaves no process behind.
class Child {
 public:
  // argv[0] is looked up on PATH unless it holds a slash; `env` is all the
  // child gets. stdoutFd < 0: stdout on a pipe, read through out();
  // stderrFd < 0: this process's stderr.
  [[nodiscard]] static Child spawn(const std::vector<std::string>& argv,
                                   const std::vector<std::string>& env, int stdoutFd = -1,
                                   int stderrFd = -1);
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] int in() const { return in_.get(); }
  [[nodiscard]] int out() const { return out_.get(); }
  void closeIn();
  void closeOut();

  // Waits for the exit; the child's user + system CPU seconds. Anything but
  // exit status 0 fails the run, naming `what`.
  double reap(const std::string& what);

 private:
  Child(pid_t pid, platform::FileDescriptor in, platform::FileDescriptor out);

  pid_t pid_;
  platform::FileDescriptor in_;
  platform::FileDescriptor out_;
};

// A process's own peak RSS (VmHWM) in KiB, read while it runs (wait4's
// ru_maxrss would also count this process's memory after posix_spawn); -1
// when it cannot be read.
[[nodiscard]] long peakResidentKiB(pid_t pid);

// Exactly n bytes, with one read(2) per attempt as the reader of a browser
// would do; false when input ends first.
[[nodiscard]] bool readExactly(int fd, char* buffer, std::size_t n);
// The body of the next frame into `body` (its storage reused, so that a run
// of replies costs no allocation each); false when input ends first.
[[nodiscard]] bool readFrame(int fd, std::string& body);
// The next frame's body as JSON; nothing when input ends or it is no JSON.
[[nodiscard]] std::optional<nlohmann::json> readJsonFrame(int fd);
// A frame: length prefix and body.
[[nodiscard]] std::string frame(std::string_view body);

// Fills `n` bytes with words from `random`, so that nothing along the way
// can compress them.
void fillRandom(char* data, std::size_t n, std::mt19937_64& random);

// Writes `text` as the whole file, making its folder first.
void writeTextFile(const std::filesystem::path& path, const std::string& text);

// Whether both files hold the same bytes; fails the run when one cannot be
// opened.
[[nodiscard]] bool sameContents(const std::filesystem::path& a, const std::filesystem::path& b);

// A fresh folder /var/tmp/<name>.XXXXXX (one file system, so that a host's
// finishing move is a rename) with a home whose Downloads folder
// user-dirs.dirs points at, and config, cache and tmp folders. Removed when
// this goes or fail() ends the run.
class Workspace {
 public:
  explicit Workspace(const std::string& name);
  ~Workspace();
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  [[nodiscard]] std::filesystem::path downloads() const { return root_ / "home" / "Downloads"; }
  // HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME and TMPDIR for a child.
  [[nodiscard]] std::map<std::string, std::string> variables() const;

 private:
  std::filesystem::path root_;
};

// One timed run of one program.
struct Usage {
  double wall = 0;  // seconds
  double cpu = 0;   // user + system seconds of the child processes
  long peakKiB = 0;
};

// The runs of one program over the rounds.
struct Series {
  std::vector<double> wall;
  std::vector<double> cpu;
  long peakKiB = 0;

  void add(const Usage& usage);
};

// The middle value; for an even count the mean of the two middle ones.
[[nodiscard]] double median(std::vector<double> values);

// The values with two decimals, separated by spaces.
[[nodiscard]] std::string twoDecimals(const std::vector<double>& values);

// Reads "--flag N" pairs into the numbers named in `flags` (each must be a
// positive whole number); anything else fails the run, naming `usage`.
void readFlags(int argc, char** argv, const std::map<std::string, std::uint64_t*>& flags,
               const std::string& usage);

}  // namespace kuv::bench
