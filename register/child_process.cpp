#include "register/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/spawn_signals.hpp"
#include "platform/user_folders.hpp"

extern char** environ;

namespace kuv::registration {

namespace {

// Enough of the end of standard error to hold the line that says what went wrong.
constexpr std::size_t kTailBytes = 4096;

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

}  // namespace

ChildProcess::ChildProcess(pid_t pid, platform::FileDescriptor input,
                           platform::FileDescriptor output, platform::FileDescriptor errors)
    : pid_(pid), input_(std::move(input)), output_(std::move(output)), errors_(std::move(errors)) {}

std::variant<std::unique_ptr<ChildProcess>, std::string> ChildProcess::start(
    const std::vector<std::string>& argv) {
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
  platform::FileDescriptor errors(::memfd_create("kuv-register-stderr", MFD_CLOEXEC));
  if (errors.get() < 0) {
    return platform::describeError("Cannot keep the error output", errno);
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
  const int error =
      posix_spawnp(&pid, args.front(), &setup.actions, &setup.attr, args.data(), environ);
  if (error != 0) {
    return platform::describeError("Cannot start " + argv.front(), error);
  }
  return std::unique_ptr<ChildProcess>(
      new ChildProcess(pid, std::move(input), std::move(output), std::move(errors)));
}

ChildProcess::~ChildProcess() {
  if (!status_) {
    kill();
    (void)wait(std::chrono::milliseconds(2000));
  }
}

void ChildProcess::kill() const {
  if (!status_) {
    ::kill(-pid_, SIGKILL);
  }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    } else if (r < 0 && errno != EINTR) {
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
    if (n <= 0) {
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(n));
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
  const auto from = size > kTailBytes ? size - kTailBytes : 0;
  std::string tail(size - from, '\0');
  const auto got = ::pread(errors_.get(), tail.data(), tail.size(), static_cast<off_t>(from));
  if (got <= 0) {
    return {};
  }
  tail.resize(static_cast<std::size_t>(got));
  const auto end = tail.find_last_not_of("\r\n");
  if (end == std::string::npos) {
    return {};
  }
  const auto lineEnd = tail.rfind('\n', end);
  const auto start = lineEnd == std::string::npos ? 0 : lineEnd + 1;
  return tail.substr(start, end + 1 - start);
}

}  // namespace kuv::registration
