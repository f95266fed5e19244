/*
 * Runs an opener program as a child process and waits for it within a bound. open() prepares a
 * SpawnSetup, spawns the program and polls reaped() until the wait limit, then escalates from
 * SIGTERM to SIGKILL, so that a spawned child is collected before it returns. Failures to set up
 * or spawn return silently. systemOpenerPath() names the opener for the platform.
 */
#include "platform/app_opener.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/program_location.hpp"
#include "platform/spawn_signals.hpp"

extern char** environ;

namespace kuv::platform {
namespace {

// Owns the spawn attributes and file actions for the lifetime of one spawn.
class SpawnSetup {
 public:
  SpawnSetup() {
    ok_ = posix_spawnattr_init(&attr_) == 0;
    // Each init is tracked on its own, so the destructor destroys only what was really
    // initialized.
    actionsOk_ = posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~SpawnSetup() {
    if (ok_) {
      posix_spawnattr_destroy(&attr_);
    }
    if (actionsOk_) {
      posix_spawn_file_actions_destroy(&actions_);
    }
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  bool prepare() {
    if (!ok_ || !actionsOk_) {
      return false;
    }
    // The host may ignore or block signals; the opener starts with defaults.
    return startWithDefaultSignals(&attr_) &&
           posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0) ==
               0 &&
           posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) ==
               0;
  }
  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_{};
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
  bool actionsOk_ = false;
};

// True once the child has been reaped.
bool reaped(pid_t pid) {
  int status = 0;
  pid_t r = -1;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // A result of 0 means the child is still running. ECHILD means there is no child left to wait
  // for, as when SIGCHLD is ignored, so polling can stop.
  return r == pid || (r < 0 && errno == ECHILD);
}

void sleepTick() {
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace

SpawnAppOpener::SpawnAppOpener(std::filesystem::path program, std::chrono::milliseconds waitLimit)
    : program_(std::move(program)), waitLimit_(waitLimit) {}

void SpawnAppOpener::open(const std::vector<std::string>& arguments) {
  if (program_.empty()) {
    return;
  }
  SpawnSetup setup;
  if (!setup.prepare()) {
    return;
  }
  std::vector<std::string> words;
  words.push_back(program_.string());
  words.insert(words.end(), arguments.begin(), arguments.end());
  // Pointers are taken only after words is complete: a later push_back could move the strings and
  // leave earlier pointers dangling.
  std::vector<char*> argv;
  for (auto& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (::posix_spawn(&pid, program_.c_str(), setup.actions(), setup.attr(), argv.data(), environ) !=
      0) {
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + waitLimit_;
  while (std::chrono::steady_clock::now() < deadline) {
    if (reaped(pid)) {
      return;
    }
    sleepTick();
  }
  // The opener may have ended during the last sleep. Until it is reaped its pid is not reused, so
  // the signals below cannot hit another process.
  if (reaped(pid)) {
    return;
  }
  ::kill(pid, SIGTERM);
  // An opener that ignores SIGTERM must not hold the host forever nor stay
  // behind as a zombie: after a short grace period it is killed outright.
  const auto grace = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
  while (std::chrono::steady_clock::now() < grace) {
    if (reaped(pid)) {
      return;
    }
    sleepTick();
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  // A blocking wait is acceptable here because SIGKILL cannot be caught or ignored; it is repeated
  // only when a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::filesystem::path systemOpenerPath() {
#ifdef __APPLE__
  return "/usr/bin/open";
#else
  return besideThisProgram("kuv-open");
#endif
}

}  // namespace kuv::platform
