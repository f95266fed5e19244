#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace kuv::platform {

// Modifier flag values as the desktop's event source reports them.
inline constexpr std::uint64_t kModifierShift = 0x20000;
inline constexpr std::uint64_t kModifierControl = 0x40000;
inline constexpr std::uint64_t kModifierAlternate = 0x80000;
inline constexpr std::uint64_t kModifierCommand = 0x100000;

// The current state of the keyboard's modifier keys for the whole session.
class ModifierKeySource {
 public:
  virtual ~ModifierKeySource() = default;
  // The flags of the keys held right now; 0 when the state cannot be read.
  [[nodiscard]] virtual std::uint64_t currentFlags() = 0;
};

// XKB modifier state bits (Shift 0x1, Control 0x4, Mod1/Alt 0x8, Mod4/Super
// 0x40) to the flag values above. Lock and the other mod bits carry nothing.
[[nodiscard]] std::uint64_t flagsFromXkbModifiers(unsigned int xkbModifiers);

// The desktop's source: the X server named by DISPLAY when it is set (queried
// with a deadline, since a dead X server can stall a connection attempt for
// good), otherwise nothing pressed. The deadline is generous for a live
// server on a busy machine and still short for a user waiting on a click.
[[nodiscard]] std::unique_ptr<ModifierKeySource> makeDesktopModifierKeySource(
    std::chrono::milliseconds deadline = std::chrono::milliseconds(1000));

}  // namespace kuv::platform
