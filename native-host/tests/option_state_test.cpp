/*
 * Checks that optionPressed wants the alt bit set with shift, control and command clear, and that
 * the caps lock and numeric pad bits make no difference.
 */
#include "native-host/option_state.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TEST(OptionPressed, CountsOptionOnlyWhenHeldAlone) {
  constexpr std::uint64_t alt = 0x80000;
  constexpr std::uint64_t command = 0x100000;
  constexpr std::uint64_t control = 0x40000;
  constexpr std::uint64_t shift = 0x20000;
  constexpr std::uint64_t capsLock = 0x10000;
  constexpr std::uint64_t numericPad = 0x200000;
  // alt | capsLock is 0x90000 and counts, alt | shift is 0xA0000 and does not.
  const std::vector<std::pair<std::uint64_t, bool>> cases = {
      {0, false},
      {alt, true},
      {alt | capsLock, true},
      {alt | numericPad, true},
      {alt | shift, false},
      {alt | control, false},
      {alt | command, false},
      {alt | command | control | shift, false},
      {shift, false},
      {command | control, false},
      {~alt, false},
  };
  for (const auto& [flags, pressed] : cases) {
    SCOPED_TRACE(flags);
    EXPECT_EQ(kuv::host::optionPressed(flags), pressed);
  }
}

}  // namespace
