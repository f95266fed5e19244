/*
 * Starts a program with pipes on its standard input and output and a memory file on its standard
 * error, then lets the owner read, wait and kill. Both ways to start go through launch, which sets
 * up the three streams and then either executes an open descriptor after a fork or has
 * posix_spawnp look the name up. The optional status_ ties the rest together: while it is empty
 * the process is still ours to signal and reap, and wait fills it once. Output should be drained
 * before a long wait, since a child blocked on a full pipe cannot exit.
 */
#include "register/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/spawn_signals.hpp"
#include "platform/user_folders.hpp"

// POSIX leaves this declaration to the program. Both ways to start hand the child this environment
// unchanged.
extern char** environ;

namespace kuv::registration {

namespace {

// Enough of the end of standard error to hold the line that says what went wrong.
constexpr std::size_t kTailBytes = 4096;

// Frees the spawn attributes and file actions on every way out of launch. Copying is off because
// two copies would destroy the same objects twice.
struct SpawnSetup {
  posix_spawnattr_t attr{};
  posix_spawn_file_actions_t actions{};
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// In the child: tells the parent why it did not start (errno), and ends.
[[noreturn]] void failedToStart(int report) {
  // Saved before write, which may set errno itself.
  const int error = errno;
  // Nothing more can be told when the parent cannot read it: the exit status still tells.
  if (::write(report, &error, sizeof error) < 0) {
    ::_exit(127);
  }
  ::_exit(127);
}

// fork and execveat: the child starts `program` itself, as kuv-register holds
// it open; a pipe that closes on a successful start carries the error of a
// failed one.
struct Spawned {
  // -1 when nothing runs; only then does error hold an errno value.
  pid_t pid = -1;
  int error = 0;  // why it did not start
};
// Both ends of the report pipe are close-on-exec, so a successful exec closes the child's end and
// the parent reads 0 bytes. A failed exec sends its errno as one int: ENOENT arrives as the number
// 2 and comes back as {-1, 2}.
Spawned startFromDescriptor(int program, char* const* argv, int input, int output, int errors) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    return {-1, errno};
  }
  platform::FileDescriptor reportIn(report[0]);
  platform::FileDescriptor reportOut(report[1]);
  const pid_t pid = ::fork();
  if (pid < 0) {
    return {-1, errno};
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on: kuv-register may run threads.
    ::setpgid(0, 0);
    // Ignored signals and the blocked mask both survive exec, so the child resets them here or the
    // program would inherit kuv-register's settings.
    sigset_t none;
    sigemptyset(&none);
    for (const int s : platform::kDefaultSignals) {
      ::signal(s, SIG_DFL);
    }
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The copies dup2 makes are not close-on-exec, so they stay open in the program while the
    // descriptors they came from close.
    if (::dup2(input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 ||
        ::dup2(errors, STDERR_FILENO) < 0) {
      failedToStart(reportOut.get());
    }
    ::syscall(SYS_execveat, program, "", argv, environ, AT_EMPTY_PATH);
    // A script's interpreter reads it through /dev/fd/N, which must stay open.
    if (errno == ENOENT && ::fcntl(program, F_SETFD, 0) == 0) {
      ::syscall(SYS_execveat, program, "", argv, environ, AT_EMPTY_PATH);
    }
    failedToStart(reportOut.get());
  }
  // Its own process group before anyone signals it.
  ::setpgid(pid, pid);
  (void)reportOut.close();
  // The parent's own write end had to be closed before this read; otherwise the pipe would never
  // report its end and a successful start would block here.
  int error = 0;
  ssize_t got = -1;
  do {
    got = ::read(reportIn.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  // A whole int means the exec failed and the child is ending. It is reaped here because no
  // ChildProcess will exist to do it.
  if (got == static_cast<ssize_t>(sizeof error)) {
    ::waitpid(pid, nullptr, 0);
    return {-1, error};
  }
  return {pid, 0};
}

}  // namespace

// Takes over the process along with the descriptors: from here on the destructor kills and reaps
// it.
ChildProcess::ChildProcess(pid_t pid, platform::FileDescriptor input,
                           platform::FileDescriptor output, platform::FileDescriptor errors)
    : pid_(pid), input_(std::move(input)), output_(std::move(output)), errors_(std::move(errors)) {}

std::variant<std::unique_ptr<ChildProcess>, std::string> ChildProcess::start(
    const std::vector<std::string>& argv) {
  return launch(argv, -1);
}

std::variant<std::unique_ptr<ChildProcess>, std::string> ChildProcess::startFrom(
    int program, const std::vector<std::string>& argv) {
  return launch(argv, program);
}

// Needs a non-empty argv, as argv.front() names the program in messages and in the PATH lookup. A
// `program` of 0 or more is executed from that descriptor; a negative one selects the lookup. Each
// descriptor gets an owner right after it is made, so an early return closes those already open.
std::variant<std::unique_ptr<ChildProcess>, std::string> ChildProcess::launch(
    const std::vector<std::string>& argv, int program) {
  // Index 0 is the end to read from, index 1 the end to write to. Close-on-exec keeps the parent's
  // ends out of the child; if it held the write end of its own input, closeInput would never give
  // it an end of file.
  int toChild[2];
  int fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0) {
    return platform::describeError("Cannot make a pipe", errno);
  }
  platform::FileDescriptor childIn(toChild[0]);
  platform::FileDescriptor input(toChild[1]);
  if (::pipe2(fromChild, O_CLOEXEC) != 0) {
    return platform::describeError("Cannot make a pipe", errno);
  }
  platform::FileDescriptor output(fromChild[0]);
  platform::FileDescriptor childOut(fromChild[1]);
  // A file rather than a third pipe: the child can write any amount here without blocking, though
  // nobody reads until lastErrorLine.
  platform::FileDescriptor errors(::memfd_create("kuv-register-stderr", MFD_CLOEXEC));
  if (errors.get() < 0) {
    return platform::describeError("Cannot keep the error output", errno);
  }

  if (program >= 0) {
    std::vector<char*> args;
    for (const auto& arg : argv) {
      args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    const auto started =
        startFromDescriptor(program, args.data(), childIn.get(), childOut.get(), errors.get());
    if (started.pid < 0) {
      return platform::describeError("Cannot start " + argv.front(), started.error);
    }
    // The constructor is private, so std::make_unique cannot reach it. childIn and childOut close
    // on return, leaving the child's side as the holder of those ends, which lets readOutput see
    // the end.
    return std::unique_ptr<ChildProcess>(
        new ChildProcess(started.pid, std::move(input), std::move(output), std::move(errors)));
  }

  SpawnSetup setup;
  // kuv-register ignores SIGPIPE for itself; a host starts as a browser starts
  // it, in a process group of its own so that a stop reaches all it started.
  if (posix_spawnattr_setpgroup(&setup.attr, 0) != 0 ||
      !platform::startWithDefaultSignals(&setup.attr, POSIX_SPAWN_SETPGROUP) ||
      posix_spawn_file_actions_adddup2(&setup.actions, childIn.get(), STDIN_FILENO) != 0 ||
      posix_spawn_file_actions_adddup2(&setup.actions, childOut.get(), STDOUT_FILENO) != 0 ||
      posix_spawn_file_actions_adddup2(&setup.actions, errors.get(), STDERR_FILENO) != 0) {
    return std::string("Cannot prepare to start ") + argv.front() + ".";
  }
  std::vector<char*> args;
  for (const auto& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns the error number instead of setting errno.
  const int error =
      posix_spawnp(&pid, args.front(), &setup.actions, &setup.attr, args.data(), environ);
  if (error != 0) {
    return platform::describeError("Cannot start " + argv.front(), error);
  }
  return std::unique_ptr<ChildProcess>(
      new ChildProcess(pid, std::move(input), std::move(output), std::move(errors)));
}

// A child not yet reaped is killed first, so the wait of at most 2 seconds normally ends at once
// and leaves no zombie.
ChildProcess::~ChildProcess() {
  if (!status_) {
    kill();
    (void)wait(std::chrono::milliseconds(2000));
  }
}

void ChildProcess::kill() const {
  // After reaping, the number may belong to another process, so nothing is signalled. The negative
  // pid addresses the whole group.
  if (!status_) {
    ::kill(-pid_, SIGKILL);
  }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Asks at least once, even with a timeout of 0, and returns the stored status at once on later
  // calls.
  while (!status_) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137.
      status_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    } else if (r < 0 && errno != EINTR) {
      // The child can no longer be waited for, so -1 is stored to end this loop and later ones.
      status_ = -1;
    } else if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return status_;
}

std::optional<std::string> ChildProcess::readOutput(std::chrono::milliseconds timeout,
                                                    std::size_t maxBytes) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string text;
  char buffer[4096];
  for (;;) {
    // Worked out anew on each round, so neither interruptions nor a slow trickle of output extends
    // the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return std::nullopt;
    }
    pollfd ready{output_.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) {
      continue;
    }
    if (polled <= 0) {
      return std::nullopt;
    }
    const ssize_t n = ::read(output_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A closed pipe also wakes poll, and the read then gives 0: the normal end.
    if (n <= 0) {
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(n));
    // Exactly maxBytes is still accepted; one byte more gives nothing rather than a cut text.
    if (text.size() > maxBytes) {
      return std::nullopt;
    }
  }
}

std::string ChildProcess::lastErrorLine() const {
  // The end of what it wrote, however much that was.
  struct stat info {};
  if (::fstat(errors_.get(), &info) != 0) {
    return {};
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  // A file of 5000 bytes is read from 5000 - 4096 = 904; a shorter one from 0.
  const auto from = size > kTailBytes ? size - kTailBytes : 0;
  std::string tail(size - from, '\0');
  // pread leaves the file offset alone. The child writes through the same open file, so moving the
  // offset would move where its next output lands.
  const auto got = ::pread(errors_.get(), tail.data(), tail.size(), static_cast<off_t>(from));
  if (got <= 0) {
    return {};
  }
  tail.resize(static_cast<std::size_t>(got));
  // For "a\nb failed\n\n" end is 9, the line break before it is at 1, and the 8 characters from 2
  // are "b failed".
  const auto end = tail.find_last_not_of("\r\n");
  if (end == std::string::npos) {
    return {};
  }
  const auto lineEnd = tail.rfind('\n', end);
  const auto start = lineEnd == std::string::npos ? 0 : lineEnd + 1;
  return tail.substr(start, end + 1 - start);
}

}  // namespace kuv::registration
