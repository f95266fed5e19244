#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace kuv::torrent {

// The run's stop token, together with a wake-up counter so that the main flow
// can sleep until either a stop, an engine notification or a deadline.
class StopToken {
 public:
  void requestStop();
  [[nodiscard]] bool stopRequested() const;

  // Something worth looking at happened (engine alerts are pending).
  void notify();
  // The current notification count, to be handed to waitForChange.
  [[nodiscard]] std::uint64_t generation() const;
  // Sleeps until a stop, a notification after `seen`, or the deadline.
  // True when the stop token is set.
  bool waitForChange(std::uint64_t seen, std::chrono::steady_clock::time_point deadline);
  // Sleeps until a stop or the deadline. True when the stop token is set.
  bool waitUntil(std::chrono::steady_clock::time_point deadline);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
  std::uint64_t generation_ = 0;
};

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread
// started after it) and waits for them on a thread of its own; the first one
// sets the stop token, later ones are absorbed. The destructor ends the
// watcher; the signals stay blocked so that none arriving during the last
// steps of the shutdown kills the process.
class SignalWatcher {
 public:
  explicit SignalWatcher(StopToken& token);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  StopToken& token_;
  std::thread thread_;
};

}  // namespace kuv::torrent
