#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace kuv::platform {

// One UTF-8 character: its code point and how many bytes it takes.
struct Utf8Character {
  char32_t codePoint;
  std::size_t length;
};

// The character starting at text[i], or nothing for bytes that are not
// well-formed UTF-8 (overlong forms, surrogates and values above U+10FFFF
// included). `i` must be inside `text`.
[[nodiscard]] constexpr std::optional<Utf8Character> utf8CharacterAt(std::string_view text,
                                                                     std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    return Utf8Character{lead, 1};
  }
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    value = lead & 0x1fU;
    minimum = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    value = lead & 0x0fU;
    minimum = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    value = lead & 0x07U;
    minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - i < length) {
    return std::nullopt;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char next = byte(i + k);
    if ((next & 0xc0U) != 0x80U) {
      return std::nullopt;
    }
    value = (value << 6U) | (next & 0x3fU);
  }
  if (value < minimum || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) {
    return std::nullopt;
  }
  return Utf8Character{value, length};
}

[[nodiscard]] constexpr bool isValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto character = utf8CharacterAt(text, i);
    if (!character) {
      return false;
    }
    i += character->length;
  }
  return true;
}

}  // namespace kuv::platform
