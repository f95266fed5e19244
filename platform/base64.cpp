#include "platform/base64.hpp"

#include <immintrin.h>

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

// Archive chunks are megabytes of base64: with AVX2, 32 characters are
// checked and turned into 24 bytes at once (the classification and packing
// of Muła and Lemire, "Faster Base64 Encoding and Decoding Using AVX2
// Instructions"). A character outside the alphabet, "=" included, makes a
// whole block fail. Decodes as many whole blocks as fit before `inEnd` while
// 32 bytes can still be stored before `outEnd` (a block stores 8 bytes beyond
// its 24); returns false for a bad character, else advances `in` and `out`.
__attribute__((target("avx2"))) bool decodeBlocksAvx2(const unsigned char*& in,
                                                      const unsigned char* inEnd,
                                                      unsigned char*& out,
                                                      const unsigned char* outEnd) {
  // Per low nibble and per high nibble, bit sets whose AND is zero exactly
  // for the 64 characters of the alphabet.
  const __m256i lowNibbleClasses =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                       0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                       0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i highNibbleClasses =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // What to add to a character to get its six bits, by high nibble ("/" has
  // its own entry at index 1).
  const __m256i offsets =
      _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                       -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibbleMask = _mm256_set1_epi8(0x2F);
  const __m256i pairWeights = _mm256_set1_epi32(0x01400140);
  const __m256i quadWeights = _mm256_set1_epi32(0x00011000);
  const __m256i byteOrder =
      _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10,
                       9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i laneOrder = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);
  while (inEnd - in >= 32 && outEnd - out >= 32) {
    __m256i chars = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(chars, 4), nibbleMask);
    const __m256i low = _mm256_and_si256(chars, nibbleMask);
    const __m256i classes = _mm256_and_si256(_mm256_shuffle_epi8(lowNibbleClasses, low),
                                             _mm256_shuffle_epi8(highNibbleClasses, high));
    if (_mm256_testz_si256(classes, classes) == 0) {
      return false;
    }
    const __m256i isSlash = _mm256_cmpeq_epi8(chars, nibbleMask);
    chars = _mm256_add_epi8(chars, _mm256_shuffle_epi8(offsets, _mm256_add_epi8(isSlash, high)));
    // Six-bit values to 12-bit pairs, pairs to 24-bit groups, then the three
    // bytes of each group in order and the groups of both lanes together.
    const __m256i pairs = _mm256_maddubs_epi16(chars, pairWeights);
    const __m256i groups = _mm256_madd_epi16(pairs, quadWeights);
    const __m256i bytes =
        _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, byteOrder), laneOrder);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
    in += 32;
    out += 24;
  }
  return true;
}

// Asked once; the CPU's features may not be known yet when this is
// initialised, hence the explicit initialisation first.
const bool kHasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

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
  const unsigned char* const lastGroup = in + (groups - 1) * 4;
  if (kHasAvx2 && !decodeBlocksAvx2(in, lastGroup, dst, dst + out.size())) {
    return std::nullopt;
  }
  std::uint32_t bad = 0;
  for (; in != lastGroup; in += 4, dst += 3) {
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
