#pragma once

#include <cstdint>

#include "platform/modifier_keys.hpp"

namespace kuv::host {

// Option counts as pressed only on its own: the alternate flag set and none of
// command, control and shift (tested in that order). Option together with
// another modifier is some other shortcut and must not count.
[[nodiscard]] constexpr bool optionPressed(std::uint64_t flags) {
  if ((flags & platform::kModifierAlternate) == 0) {
    return false;
  }
  if ((flags & platform::kModifierCommand) != 0) {
    return false;
  }
  if ((flags & platform::kModifierControl) != 0) {
    return false;
  }
  return (flags & platform::kModifierShift) == 0;
}

}  // namespace kuv::host
