#include "platform/base64.hpp"

#include <array>
#include <cstdint>

namespace kuv::platform {
namespace {

constexpr std::uint32_t kBad = 0x01000000;  // above any 24-bit group

// One table per position in a group of four characters, each holding the
// character's six bits already shifted into place, so a group costs four
// look-ups and three ORs. A character outside the alphabet sets kBad.
struct DecodeTables {
  std::array<std::uint32_t, 256> at[4];
};

constexpr DecodeTables makeTables() {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  DecodeTables tables{};
  for (auto& table : tables.at) {
    table.fill(kBad);
  }
  for (std::uint32_t value = 0; value < kAlphabet.size(); ++value) {
    const auto c = static_cast<unsigned char>(kAlphabet[value]);
    tables.at[0][c] = value << 18U;
    tables.at[1][c] = value << 12U;
    tables.at[2][c] = value << 6U;
    tables.at[3][c] = value;
  }
  return tables;
}

constexpr DecodeTables kTables = makeTables();

std::uint32_t group(const unsigned char* in) {
  return kTables.at[0][in[0]] | kTables.at[1][in[1]] | kTables.at[2][in[2]] | kTables.at[3][in[3]];
}

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  if (text.empty()) {
    return std::string();
  }
  std::size_t padding = 0;
  if (text.back() == '=') {
    padding = text[text.size() - 2] == '=' ? 2 : 1;
  }
  const std::size_t groups = text.size() / 4;
  std::string out(groups * 3 - padding, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  // Every group but the last has no padding.
  std::uint32_t bad = 0;
  for (std::size_t g = 0; g + 1 < groups; ++g, in += 4, dst += 3) {
    const std::uint32_t v = group(in);
    bad |= v;
    dst[0] = static_cast<unsigned char>(v >> 16U);
    dst[1] = static_cast<unsigned char>(v >> 8U);
    dst[2] = static_cast<unsigned char>(v);
  }
  if ((bad & kBad) != 0) {
    return std::nullopt;
  }
  unsigned char last[4] = {in[0], in[1], in[2], in[3]};
  if (padding >= 1) {
    last[3] = 'A';
  }
  if (padding == 2) {
    last[2] = 'A';
  }
  const std::uint32_t v = group(last);
  if ((v & kBad) != 0) {
    return std::nullopt;
  }
  dst[0] = static_cast<unsigned char>(v >> 16U);
  if (padding < 2) {
    dst[1] = static_cast<unsigned char>(v >> 8U);
  }
  if (padding < 1) {
    dst[2] = static_cast<unsigned char>(v);
  }
  return out;
}

}  // namespace kuv::platform
