/*
 * Turns SIGINT and SIGTERM into a flag that other threads can poll or sleep on. The watcher's
 * thread collects the signals and calls requestStop; sleepers share the token's mutex and
 * condition variable and test their own predicate on each wake-up. The token must outlive its
 * watcher, which holds only a reference.
 */
#include "torrent-helper/stop_token.hpp"

#include <signal.h>
#include <unistd.h>

namespace kuv::torrent {
namespace {

// Marks the signal with which the watcher is told to finish, so that it cannot
// be mistaken for a SIGTERM sent by someone else.
constexpr int kWatcherQuit = 0x6b75765;

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void StopToken::requestStop() {
  {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

bool StopToken::stopRequested() const {
  const std::lock_guard lock(mutex_);
  return stopped_;
}

void StopToken::notify() {
  {
    const std::lock_guard lock(mutex_);
    ++generation_;
  }
  changed_.notify_all();
}

std::uint64_t StopToken::generation() const {
  const std::lock_guard lock(mutex_);
  return generation_;
}

// Read generation() before looking for work and pass it as `seen`: if it was 4 and notify() ran
// since, the count is 5 and this returns at once instead of sleeping through the news.
bool StopToken::waitForChange(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [&] { return stopped_ || generation_ != seen; });
  return stopped_;
}

bool StopToken::waitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [&] { return stopped_; });
  return stopped_;
}

SignalWatcher::SignalWatcher(StopToken& token) : token_(token) {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::thread([this] {
    const sigset_t waitSet = stopSignals();
    const pid_t self = getpid();
    for (;;) {
      siginfo_t info{};
      if (sigwaitinfo(&waitSet, &info) < 0) continue;
      if (info.si_code == SI_QUEUE && info.si_pid == self &&
          info.si_value.sival_int == kWatcherQuit) {
        return;
      }
      token_.requestStop();
    }
  });
}

SignalWatcher::~SignalWatcher() {
  sigval value{};
  value.sival_int = kWatcherQuit;
  // Queued to the watcher's own thread, which returns without touching the token.
  pthread_sigqueue(thread_.native_handle(), SIGTERM, value);
  thread_.join();
}

}  // namespace kuv::torrent
