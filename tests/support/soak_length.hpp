#pragma once

// How long a soak or a storm runs in this build. The normal build runs each at
// its full length; the sanitizer build, several times slower per step, runs a
// share of it (KUV_SOAK_PERCENT, set for *_slow_test programs by the build),
// so that both builds together stay within the time CI has.

#include <algorithm>

#ifndef KUV_SOAK_PERCENT
#define KUV_SOAK_PERCENT 100
#endif

namespace kuv::test {

// The number of rounds to run out of `full`; at least one.
[[nodiscard]] constexpr int soakRounds(int full) {
  return std::max(1, full * KUV_SOAK_PERCENT / 100);
}

}  // namespace kuv::test
