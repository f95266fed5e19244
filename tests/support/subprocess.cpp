/*
 * Starts child processes with posix_spawn and talks to them over their standard streams. A thread
 * per child collects stderr under a mutex, while stdout is pulled in by the caller's thread
 * through fillStdout into stdoutBuffer_, from which the reading methods cut their results. Once
 * wait has reaped the child it stores the status, and that stored status keeps later signals and
 * the destructor away from a pid the system may have given to another process. The free functions
 * at the end build on this for length-prefixed frames, one-shot commands and wrapped command
 * lines.
 */
#include "support/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

extern char** environ;

namespace kuv::test {

// Owns the descriptor and the thread. `text` is shared and guarded by `mutex`; `stop` asks the
// thread to end and `done` reports that it has.
struct Subprocess::StderrDrain {
  int fd = -1;
  std::mutex mutex;
  std::string text;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};

  // Polls so that a grandchild holding the pipe open cannot block the test's end.
  void run() {
    char buffer[4096];
    while (!stop.load()) {
      pollfd pfd{fd, POLLIN, 0};
      // The 50 ms limit bounds how long the destructor waits for `stop` to be noticed.
      const int ready = ::poll(&pfd, 1, 50);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) continue;
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      const std::lock_guard<std::mutex> lock(mutex);
      text.append(buffer, static_cast<size_t>(n));
    }
    done.store(true);
  }
  // The join comes before the close, so the thread cannot read from a descriptor number that has
  // been closed or reused.
  ~StderrDrain() {
    stop.store(true);
    if (thread.joinable()) thread.join();
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// In both forms fds[0] is the end the program reads and fds[1] the end that is written, so spawn
// can treat a terminal like a pipe.
struct Pipe {
  int fds[2] = {-1, -1};
  bool open() { return ::pipe2(fds, O_CLOEXEC) == 0; }
  // fds[0] the terminal side a program reads, fds[1] the side that types.
  bool openTerminal() {
    // openpty gives the controlling side first, which is the one that types, so the two are passed
    // in swapped order.
    if (::openpty(&fds[1], &fds[0], nullptr, nullptr, nullptr) != 0) return false;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    // The terminal's defaults, with no line editing, echo or translation.
    termios mode{};
    if (::tcgetattr(fds[0], &mode) != 0) return false;
    ::cfmakeraw(&mode);
    return ::tcsetattr(fds[0], TCSANOW, &mode) == 0;
  }
};

}  // namespace

std::unique_ptr<Subprocess> Subprocess::spawn(const SpawnOptions& options) {
  Pipe in;
  Pipe out;
  Pipe err;
  if (!(options.stdinOnTerminal ? in.openTerminal() : in.open()) || !out.open() || !err.open()) {
    return nullptr;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates do not carry close-on-exec, so the child keeps 0, 1 and 2 while the original
  // descriptors vanish at exec.
  posix_spawn_file_actions_adddup2(&actions, in.fds[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fds[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // An ignored signal stays ignored across exec, and writeStdin ignores SIGPIPE in this process.
  // The child gets the default actions and an empty mask back, so that signals sent to it work as
  // usual.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argvStrings;
  argvStrings.push_back(options.argv0.value_or(options.program));
  argvStrings.insert(argvStrings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // The pointers go into argvStrings, which must not grow from here until the child is spawned.
  for (auto& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::set<std::string> drop(options.unsetEnv.begin(), options.unsetEnv.end());
  // Variables about to be set are dropped from the inherited ones first, so the child sees one
  // definition: with HOME=/x in `env`, the old HOME entry goes and HOME=/x is appended. A name in
  // both lists ends up set.
  for (const auto& [key, value] : options.env) drop.insert(key);
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    if (drop.count(entry.substr(0, eq)) == 0) envStrings.push_back(entry);
  }
  for (const auto& [key, value] : options.env) envStrings.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc =
      posix_spawn(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in.fds[0]);
  ::close(out.fds[1]);
  ::close(err.fds[1]);
  // The parent's copies of the child's ends are closed by now in either case. Were they still
  // open, stdout and stderr would not reach end of file when the child exits.
  if (rc != 0) {
    ::close(in.fds[1]);
    ::close(out.fds[0]);
    ::close(err.fds[0]);
    return nullptr;
  }

  std::unique_ptr<Subprocess> child(new Subprocess());
  child->pid_ = pid;
  child->stdin_ = in.fds[1];
  child->stdout_ = out.fds[0];
  child->stderr_ = std::make_unique<StderrDrain>();
  child->stderr_->fd = err.fds[0];
  // The thread uses a plain pointer, which stays valid because the drain's destructor joins the
  // thread first.
  child->stderr_->thread = std::thread([drain = child->stderr_.get()] { drain->run(); });
  if (options.closeStdinAtStart) child->closeStdin();
  return child;
}

// Kills and reaps only when no status is stored, then ends the drain thread by destroying its
// owner.
Subprocess::~Subprocess() {
  closeStdin();
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (stdout_ >= 0) ::close(stdout_);
  stderr_.reset();
}

bool Subprocess::writeStdin(std::string_view bytes) {
  // A child that exits early must fail the write, not kill the test runner.
  ::signal(SIGPIPE, SIG_IGN);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(stdin_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void Subprocess::closeStdin() {
  if (stdin_ >= 0) {
    ::close(stdin_);
    stdin_ = -1;
  }
}

// Does one poll and at most one read. True means the caller may look again, also after an
// interrupted call; false means a timeout, a poll error or the end, which callers tell apart by
// stdoutEof_ and the clock. A deadline already past gives a poll of 0 ms, so waiting bytes are
// still taken.
bool Subprocess::fillStdout(std::chrono::steady_clock::time_point deadline) {
  if (stdoutEof_) return false;
  const auto now = std::chrono::steady_clock::now();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
  pollfd pfd{stdout_, POLLIN, 0};
  const int ready = ::poll(&pfd, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
  if (ready < 0 && errno == EINTR) return true;
  if (ready <= 0) return false;
  char buffer[65536];
  const ssize_t n = ::read(stdout_, buffer, sizeof buffer);
  if (n < 0 && errno == EINTR) return true;
  // A read error counts as the end of the stream too.
  if (n <= 0) {
    stdoutEof_ = true;
    return false;
  }
  stdoutBuffer_.append(buffer, static_cast<size_t>(n));
  return true;
}

std::optional<std::string> Subprocess::readStdout(size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (stdoutBuffer_.size() < n) {
    // False alone does not end the loop: the time left is cut to whole milliseconds, so poll can
    // return slightly before the deadline.
    if (!fillStdout(deadline) && (stdoutEof_ || std::chrono::steady_clock::now() >= deadline)) {
      return std::nullopt;
    }
  }
  std::string out = stdoutBuffer_.substr(0, n);
  // Bytes beyond n stay buffered for the next call, as does a partial result after a timeout.
  stdoutBuffer_.erase(0, n);
  return out;
}

std::optional<std::string> Subprocess::readStdoutLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto nl = stdoutBuffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = stdoutBuffer_.substr(0, nl);
      stdoutBuffer_.erase(0, nl + 1);
      return line;
    }
    if (!fillStdout(deadline) && (stdoutEof_ || std::chrono::steady_clock::now() >= deadline)) {
      return std::nullopt;
    }
  }
}

std::string Subprocess::readAllStdout(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!stdoutEof_ && std::chrono::steady_clock::now() < deadline) {
    fillStdout(deadline);
  }
  std::string out;
  out.swap(stdoutBuffer_);
  return out;
}

// Bytes already buffered count as noise. End of file makes poll return 1, so a closed stdout is
// not silent either.
bool Subprocess::stdoutSilentFor(std::chrono::milliseconds duration) {
  if (!stdoutBuffer_.empty()) return false;
  pollfd pfd{stdout_, POLLIN, 0};
  const int ready = ::poll(&pfd, 1, static_cast<int>(duration.count()));
  return ready == 0;
}

std::string Subprocess::stderrText() {
  const std::lock_guard<std::mutex> lock(stderr_->mutex);
  return stderr_->text;
}

void Subprocess::sendSignal(int signal) {
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

// Asks every 5 ms without blocking, and at least once even with a zero timeout. An exit code of 3
// gives 3, and death by SIGKILL gives 128 + 9 = 137.
std::optional<int> Subprocess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Let the drain reach EOF so stderrText() is complete afterwards.
      const auto drainDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
      // The wait is bounded because a grandchild may still hold stderr open.
      while (!stderr_->done.load() && std::chrono::steady_clock::now() < drainDeadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string frame(std::string_view body) {
  // A body of 300 bytes, 0x12c, gets the header 2c 01 00 00.
  const auto n = static_cast<uint32_t>(body.size());
  std::string out;
  out.push_back(static_cast<char>(n & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>((n >> 16) & 0xff));
  out.push_back(static_cast<char>((n >> 24) & 0xff));
  out.append(body);
  return out;
}

std::optional<std::string> readFrame(Subprocess& child, std::chrono::milliseconds timeout) {
  const auto header = child.readStdout(4, timeout);
  if (!header) {
    return std::nullopt;
  }
  const auto byte = [&](std::size_t i) {
    // Without the step through unsigned char, a byte from 0x80 up could be sign-extended and spoil
    // the higher bits.
    return static_cast<std::uint32_t>(static_cast<unsigned char>((*header)[i]));
  };
  const std::uint32_t n = byte(0) | (byte(1) << 8U) | (byte(2) << 16U) | (byte(3) << 24U);
  // The timeout applies to the header and again to the body, so a call can take twice as long. A
  // length of 0 gives an empty string, not nothing.
  return child.readStdout(n, timeout);
}

Completed runToExit(SpawnOptions options, std::chrono::milliseconds timeout) {
  options.closeStdinAtStart = true;
  auto child = Subprocess::spawn(options);
  Completed result;
  if (!child) {
    return result;
  }
  result.out = child->readAllStdout(timeout);
  // The timeout starts anew for the exit. After -1 for a child still running, its destructor kills
  // it on return.
  result.status = child->wait(timeout).value_or(-1);
  result.err = child->stderrText();
  return result;
}

SpawnOptions privateMountsScript(std::string script, std::vector<std::string> arguments) {
  SpawnOptions options;
  options.program = "/usr/bin/unshare";
  options.args = {"--map-root-user", "--mount", "sh", "-c", std::move(script)};
  options.args.insert(options.args.end(), arguments.begin(), arguments.end());
  return options;
}

SpawnOptions asUser(SpawnOptions options, uid_t uid) {
  const std::string id = std::to_string(uid);
  // The old program must go into the arguments before options.program is overwritten below. The
  // "--" ends setpriv's own options, so the command's arguments are not taken for them.
  options.args.insert(options.args.begin(),
                      {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--", options.program});
  options.argv0.reset();
  options.program = "/usr/bin/setpriv";
  return options;
}

}  // namespace kuv::test
