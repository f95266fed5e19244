#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kuv::test {

struct SpawnOptions {
  std::string program;                     // path that is executed
  std::vector<std::string> args;           // argv[1..]
  std::optional<std::string> argv0;        // argv[0]; defaults to `program`
  std::map<std::string, std::string> env;  // set on top of the current environment
  std::vector<std::string> unsetEnv;       // removed from the environment
  std::string cwd;                         // empty: inherit
  bool closeStdinAtStart = false;
  // stdin is the far side of a fresh pseudo-terminal in raw mode (a person
  // running the program in a shell) instead of a pipe: bytes written to it
  // arrive unchanged, and closing it hangs the terminal up (end of input).
  bool stdinOnTerminal = false;
};

// One child process with stdin, stdout and stderr on pipes. stderr is drained
// by a thread so that a chatty child never blocks; stdout is read on demand
// with deadlines so that a hung child fails the test instead of hanging it.
// The destructor kills and reaps a child that is still running.
class Subprocess {
 public:
  static std::unique_ptr<Subprocess> spawn(const SpawnOptions& options);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }

  // Writes all bytes (blocking). False when the pipe is closed.
  bool writeStdin(std::string_view bytes);
  void closeStdin();

  // Exactly n bytes of stdout, or nothing on EOF or when the deadline passes.
  std::optional<std::string> readStdout(size_t n, std::chrono::milliseconds timeout);
  // One line of stdout without its '\n', or nothing on EOF/deadline.
  std::optional<std::string> readStdoutLine(std::chrono::milliseconds timeout);
  // Everything until EOF (or until the deadline passes).
  std::string readAllStdout(std::chrono::milliseconds timeout);
  // Whether stdout stays silent (no byte, no EOF) for the given time.
  bool stdoutSilentFor(std::chrono::milliseconds duration);

  // What stderr has carried so far (all of it once the child has exited and
  // the drain thread has finished).
  std::string stderrText();

  void sendSignal(int signal);
  // Exit status, or 128 + signal number when killed by a signal; nothing
  // when the child is still running at the deadline.
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  Subprocess() = default;
  bool fillStdout(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  bool stdoutEof_ = false;
  std::string stdoutBuffer_;
  std::optional<int> status_;
  struct StderrDrain;
  std::unique_ptr<StderrDrain> stderr_;
};

// Native messaging frame: 4-byte little-endian length then the body.
std::string frame(std::string_view body);

// The body of the next frame on the child's stdout; nothing on EOF or when
// the deadline passes first.
std::optional<std::string> readFrame(Subprocess& child, std::chrono::milliseconds timeout);

}  // namespace kuv::test

namespace kuv::test {

// A command line run to its end with stdin closed: exit status (128 + signal
// when killed, -1 when still running at the deadline, then killed), stdout, stderr.
struct Completed {
  int status = -1;
  std::string out;
  std::string err;
};
Completed runToExit(SpawnOptions options, std::chrono::milliseconds timeout);

// A shell script (sh -c, with `arguments` as $0, $1, ...) run as root of a user
// namespace with a mount namespace of its own: it may mount over system
// folders (a tmpfs on /etc/chromium, say) and the machine's stay untouched.
SpawnOptions privateMountsScript(std::string script, std::vector<std::string> arguments);

// The same command run as `uid` (its group too, no other groups) through
// setpriv, with the program's path as argv[0]: a user who is not root, for
// tests that run as root.
SpawnOptions asUser(SpawnOptions options, uid_t uid);

}  // namespace kuv::test
