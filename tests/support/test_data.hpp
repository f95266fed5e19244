#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <string_view>

namespace kuv::test {

// Standard base64 with "=" padding, written independently of the decoder
// under test.
[[nodiscard]] std::string base64Encode(std::string_view bytes);

// n bytes from the given generator (every byte value likely for large n).
[[nodiscard]] std::string randomBytes(std::size_t n, std::mt19937_64& random);

}  // namespace kuv::test
