/*
 * Makes test input: padded base64 text from bytes, and byte strings drawn from the caller's
 * generator, so that a fixed seed repeats them.
 */
#include "support/test_data.hpp"

#include <cstdint>

namespace kuv::test {

std::string base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto at = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  std::string out;
  // Four characters for each started group of three: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (at(i) << 16U) | (at(i + 1) << 8U) | at(i + 2);
    for (const unsigned shift : {18U, 12U, 6U, 0U}) {
      out += kAlphabet[(v >> shift) & 63U];
    }
  }
  // One or two bytes are left over. "M" (0x4d) gives the indexes 19 and 16, so "TQ==".
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const std::uint32_t v = (at(i) << 16U) | (two ? at(i + 1) << 8U : 0U);
    out += kAlphabet[(v >> 18U) & 63U];
    out += kAlphabet[(v >> 12U) & 63U];
    out += two ? kAlphabet[(v >> 6U) & 63U] : '=';
    out += '=';
  }
  return out;
}

std::string randomBytes(std::size_t n, std::mt19937_64& random) {
  std::string bytes(n, '\0');
  for (auto& b : bytes) {
    b = static_cast<char>(random() & 0xffU);
  }
  return bytes;
}

}  // namespace kuv::test
