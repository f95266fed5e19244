#pragma once

#include <string>

namespace kuv::platform {

// A new random (version 4) UUID in its standard text form with upper-case
// hexadecimal digits, as the desktop's own identifiers are written.
[[nodiscard]] std::string randomUuid();

}  // namespace kuv::platform
