#pragma once

#include <signal.h>
#include <spawn.h>

#include <array>

namespace kuv::platform {

// The signals a program we start gets at their defaults.
inline constexpr std::array kDefaultSignals{SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD};

// A program started by one of ours begins with the signal state a program
// expects, whatever its parent ignores or blocks: nothing blocked, and SIGPIPE,
// SIGTERM, SIGINT, SIGHUP and SIGCHLD at their defaults. `flags` adds further
// POSIX_SPAWN_* flags. False when the attributes cannot be set.
[[nodiscard]] inline bool startWithDefaultSignals(posix_spawnattr_t* attr, short flags = 0) {
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (const int s : kDefaultSignals) {
    sigaddset(&defaults, s);
  }
  const short all = static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | flags);
  return posix_spawnattr_setsigmask(attr, &none) == 0 &&
         posix_spawnattr_setsigdefault(attr, &defaults) == 0 &&
         posix_spawnattr_setflags(attr, all) == 0;
}

}  // namespace kuv::platform
