#pragma once

#include <string_view>

namespace kuv::platform {

// Writes every byte (short writes and EINTR retried); false on an error, with
// errno telling which.
[[nodiscard]] bool writeAll(int fd, std::string_view bytes);

}  // namespace kuv::platform
