#include "platform/termination_hold.hpp"

#include <signal.h>

#include <atomic>

namespace kuv::platform {
namespace {

// A signal handler can reach nothing but process-wide state, so the count of
// holds and the signal that waits for them live here. Lock-free atomics are
// safe to touch from a handler on any thread.
std::atomic<int> holds{0};
std::atomic<int> waitingSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Ends the process by `signal`'s default action, so that the exit looks as it
// always did to whoever sent it.
void endBy(int signal) {
  struct sigaction dflt {};
  dflt.sa_handler = SIG_DFL;
  sigemptyset(&dflt.sa_mask);
  (void)::sigaction(signal, &dflt, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  (void)::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  (void)::raise(signal);
}

void onTermination(int signal) {
  waitingSignal.store(signal);
  // A hold taken after this load sees the waiting signal when it is
  // released, so the signal is never forgotten.
  if (holds.load() == 0) {
    endBy(signal);
  }
}

}  // namespace

void deferTerminationDuringHolds() {
  struct sigaction action {};
  action.sa_handler = onTermination;
  sigemptyset(&action.sa_mask);
  // Both signals are held off while either handler runs, so one of them ends
  // the process and the other cannot interleave.
  sigaddset(&action.sa_mask, SIGTERM);
  sigaddset(&action.sa_mask, SIGINT);
  action.sa_flags = SA_RESTART;
  (void)::sigaction(SIGTERM, &action, nullptr);
  (void)::sigaction(SIGINT, &action, nullptr);
}

TerminationHold::TerminationHold() {
  holds.fetch_add(1);
  // A signal that came just before this hold may have found no hold yet and
  // be ending the process from another thread; nothing held has begun, so
  // end here rather than race it.
  if (const int signal = waitingSignal.load(); signal != 0) {
    endBy(signal);
  }
}

TerminationHold::~TerminationHold() {
  if (holds.fetch_sub(1) == 1) {
    if (const int signal = waitingSignal.load(); signal != 0) {
      endBy(signal);
    }
  }
}

}  // namespace kuv::platform
