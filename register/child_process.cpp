#include "register/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/text_files.hpp"
#include "platform/user_folders.hpp"

extern char** environ;

namespace kuv::registration {

namespace {

// Enough of standard error to hold the line that says what went wrong.
constexpr std::size_t kMaxErrorBytes = 64 * 1024;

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
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // kuv-register ignores SIGPIPE for itself; a host starts with what a browser gives it.
  for (const int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) {
    sigaddset(&defaults, s);
  }
  if (posix_spawnattr_setsigmask(&setup.attr, &none) != 0 ||
      posix_spawnattr_setsigdefault(&setup.attr, &defaults) != 0 ||
      posix_spawnattr_setpgroup(&setup.attr, 0) != 0 ||
      posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                POSIX_SPAWN_SETPGROUP) != 0 ||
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

std::string ChildProcess::lastErrorLine() const {
  const auto text =
      platform::readRegularFile("/proc/self/fd/" + std::to_string(errors_.get()), kMaxErrorBytes);
  if (!text) {
    return {};
  }
  auto end = text->find_last_not_of("\r\n");
  if (end == std::string::npos) {
    return {};
  }
  const auto start = text->rfind('\n', end);
  return text->substr(start == std::string::npos ? 0 : start + 1,
                      end + 1 - (start == std::string::npos ? 0 : start + 1));
}

}  // namespace kuv::registration
