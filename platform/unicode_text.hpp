#pragma once

// Character properties and grapheme clusters answered from tables generated
// from ICU at build time, for programs that cannot afford to load ICU when
// they start.

#include <optional>
#include <string_view>
#include <vector>

namespace kuv::platform {

// The code point has the Unicode property Alphabetic.
[[nodiscard]] bool isAlphabetic(char32_t codePoint);

// The code point's Numeric_Type is Decimal, Digit or Numeric (not None).
[[nodiscard]] bool hasNumericType(char32_t codePoint);

// The code point shows as nothing or as empty room: White_Space (spaces of
// every width, tabs, line breaks) or Default_Ignorable_Code_Point (zero-width
// characters, joiners, fillers, byte order mark, bidirectional controls), or
// U+2800, the blank Braille pattern, which shows as a space.
[[nodiscard]] bool isBlankOrInvisible(char32_t codePoint);

// The user-perceived characters (extended grapheme clusters) of the text, in
// order, as views into it; their concatenation is the text. Nothing when the
// text is not well-formed UTF-8.
[[nodiscard]] std::optional<std::vector<std::string_view>> graphemeClusters(std::string_view utf8);

}  // namespace kuv::platform
