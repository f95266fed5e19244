// The extension's small readers of script input: a wished file name as safe
// path components, an archive's transfer identifier, and a number read as a
// 64-bit integer. The input is the text itself and, where it is JSON, the
// value it holds.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "platform/unicode_text.hpp"
#include "platform/utf8.hpp"
#include "safari-extension/downloads_placement.hpp"
#include "safari-extension/message_values.hpp"
#include "safari-extension/zip_transfer.hpp"

namespace {

using kuv::fuzz::check;
using nlohmann::json;

// The checks that compare with an exact expected result run only when this holds. Empty text
// counts as ASCII.
bool plainAscii(std::string_view text) {
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative, so without the cast the comparison
    // would never be true.
    if (static_cast<unsigned char>(c) >= 0x80) {
      return false;
    }
  }
  return true;
}

bool isAsciiLetterOrDigit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Strips any mix of dots and spaces from both ends and keeps those inside: " .a. b. " becomes "a.
// b". Once the first search has found a character, the last one must find one too, so the length
// cannot underflow.
std::string trimmedDotsAndBlanks(const std::string& text) {
  const auto first = text.find_first_not_of(". ");
  return first == std::string::npos ? std::string()
                                    : text.substr(first, text.find_last_not_of(". ") - first + 1);
}

// ASCII as the path rules say, without grapheme clusters: once controls are
// "_", every byte is a character of its own.
std::vector<std::string> asciiComponents(std::string_view wished) {
  std::vector<std::string> out;
  std::string piece;
  // Trims, cuts to 180 bytes, then trims again, because the cut can leave a dot or blank at the
  // end: 179 letters followed by ".x" are cut to the letters and the dot, and end up as the
  // letters alone. A piece that trims to nothing is dropped, so "a/../b" gives "a" and "b".
  const auto finish = [&] {
    const std::string cut = trimmedDotsAndBlanks(piece).substr(0, 180);
    const std::string trimmed = trimmedDotsAndBlanks(cut);
    if (!trimmed.empty()) {
      out.push_back(trimmed);
    }
    piece.clear();
  };
  for (const char c : wished) {
    if (c == '/' || c == '\\') {
      finish();
    } else {
      const auto byte = static_cast<unsigned char>(c);
      // Each of these becomes one "_", so the piece keeps its length: "a:b" becomes "a_b". NUL is
      // below 0x20 and is replaced as well.
      const bool replaced = c == ':' || c == '?' || c == '%' || c == '*' || c == '|' || c == '"' ||
                            c == '<' || c == '>' || byte < 0x20 || byte == 0x7f;
      piece += replaced ? '_' : c;
    }
  }
  // The last piece has no separator after it to end it.
  finish();
  return out;
}

// Code points that change how a saved name reads: controls (C0, DEL, C1),
// bidirectional controls, line and paragraph separators.
bool isUnreadable(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || (c >= 0x202a && c <= 0x202e) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
}

bool holdsUnreadable(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // Bytes that are not well-formed UTF-8 count as unreadable, so the loop moves on only by the
    // length of a decoded character.
    const auto character = kuv::platform::utf8CharacterAt(text, i);
    if (!character || isUnreadable(character->codePoint)) {
      return true;
    }
    i += character->length;
  }
  return false;
}

// A user-perceived character that shows nothing (or is a dot).
bool showsNothing(std::string_view cluster) {
  // Only a cluster that is exactly one dot counts here; a dot joined by a combining mark is judged
  // by its code points below, where one visible or malformed character is enough to return false.
  if (cluster == ".") {
    return true;
  }
  for (std::size_t i = 0; i < cluster.size();) {
    const auto character = kuv::platform::utf8CharacterAt(cluster, i);
    if (!character || !kuv::platform::isBlankOrInvisible(character->codePoint)) {
      return false;
    }
    i += character->length;
  }
  return true;
}

// Takes any bytes, malformed UTF-8 included. The rules in the loop must hold for every input; the
// exact result is compared only for ASCII, where the rules can be worked out byte by byte.
void checkPath(std::string_view wished) {
  const auto components = kuv::extension::safeRelativePath(wished);
  for (const auto& component : components) {
    check(!component.empty() && component != "." && component != "..",
          "no component is empty or a dot entry");
    // This limit is in bytes and the one of 180 below is in user-perceived characters. Neither
    // implies the other: 100 three-byte characters pass the second but take 300 bytes.
    check(component.size() <= 255, "a component fits in a file name");
    check(kuv::platform::isValidUtf8(component), "a component is UTF-8");
    // The length is given because the set ends in a NUL, which a view made from the bare literal
    // would leave out.
    check(component.find_first_of(std::string_view("/\\:?%*|\"<>\0", 11)) == std::string::npos,
          "no separator or reserved character is left");
    check(component.front() != '.' && component.front() != ' ', "no leading dot or blank");
    check(!holdsUnreadable(component), "no control, bidirectional control or line separator");
    const auto clusters = kuv::platform::graphemeClusters(component);
    check(clusters && !clusters->empty() && clusters->size() <= 180,
          "a component is 1 to 180 characters");
    const auto first = kuv::platform::utf8CharacterAt(component, 0);
    check(first && first->codePoint != '.' && !kuv::platform::isBlankOrInvisible(first->codePoint),
          "no component begins with a dot, a blank or an invisible character, so none is "
          "blank-only");
    if (clusters && !clusters->empty()) {
      check(!showsNothing(clusters->back()),
            "no component ends with a character that is a dot or shows nothing");
    }
  }
  if (plainAscii(wished)) {
    check(components == asciiComponents(wished), "an ASCII name is cleaned as the rules say");
  }
}

void checkTransferId(const json& given) {
  // The braces build an object with the single member "transferId", the shape the reader takes its
  // identifier from.
  const auto id = kuv::extension::zipTransferID({{"transferId", given}});
  if (!given.is_string()) {
    check(!id, "only a text is a transfer identifier");
    return;
  }
  const auto& text = given.get_ref<const std::string&>();
  if (id) {
    check(kuv::platform::isValidUtf8(*id), "an identifier is UTF-8");
    for (const char c : *id) {
      check(
          static_cast<unsigned char>(c) >= 0x80 || isAsciiLetterOrDigit(c) || c == '-' || c == '_',
          "an identifier holds no ASCII besides letters, digits, - and _");
    }
  }
  if (plainAscii(text)) {
    std::string expected;
    for (const char c : text) {
      // The limit counts the characters kept, not those read, so dropped ones use up no room: "a
      // b!c" gives "abc".
      if (expected.size() < 96 && (isAsciiLetterOrDigit(c) || c == '-' || c == '_')) {
        expected += c;
      }
    }
    // When nothing is left, as for "!!" or an empty text, the result must be absent and not an
    // empty identifier.
    check(expected.empty() ? !id : id == expected,
          "an ASCII identifier keeps letters, digits, - and _, up to 96");
  }
}

// Works out the expected integer without the reader. Numbers outside the 64-bit range go to the
// nearest limit, while texts outside it give 0.
std::int64_t expectedInteger(const json& value) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (value.is_boolean()) {
    return value.get<bool>() ? 1 : 0;
  }
  // Has to come before the signed case, because the library's is_number_integer is true for
  // unsigned values too, and reading 18446744073709551615 as signed would give -1 instead of the
  // maximum.
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>() > static_cast<std::uint64_t>(kMax)
               ? kMax
               : static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    // Fractions are cut toward zero: 2.9 reads as 2 and -2.9 as -2.
    const long double x = std::trunc(static_cast<long double>(value.get<double>()));
    // NaN fails both range comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(x)) {
      return 0;
    }
    return x > static_cast<long double>(kMax)   ? kMax
           : x < static_cast<long double>(kMin) ? kMin
                                                : static_cast<std::int64_t>(x);
  }
  if (value.is_string()) {
    std::string_view text = value.get_ref<const std::string&>();
    // One sign at most: "+-2" is no integer.
    const bool plus = !text.empty() && text.front() == '+';
    // from_chars accepts a leading minus but no plus, so the plus is taken off first. In "+-2" the
    // minus that remains is then not allowed as a sign, and the digit test gives 0.
    if (plus) {
      text.remove_prefix(1);
    }
    const std::string_view digits =
        !plus && !text.empty() && text.front() == '-' ? text.substr(1) : text;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return 0;
    }
    std::int64_t out = 0;
    // A text beyond 64 bits, such as "9223372036854775808", sets an error and reads as 0.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size() ? out : 0;
  }
  // Null, lists and maps end up here.
  return 0;
}

void checkInteger(const json& value) {
  // The value is read directly by pointer and then as an object's member; both ways must give the
  // same integer.
  const std::int64_t read = kuv::extension::int64Value(&value);
  check(read == expectedInteger(value), "a value reads as the integer the rules give");
  check(kuv::extension::int64Value({{"n", value}}, "n") == read,
        "a message's member reads as the value itself");
  check(kuv::extension::int64Value({{"m", value}}, "n") == 0, "an absent member reads as 0");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkPath(input);
  // Strings that come out of a JSON parse are valid UTF-8, so raw input is passed as a JSON string
  // only when it is valid too. The path check above has no such condition.
  if (kuv::platform::isValidUtf8(input)) {
    checkTransferId(json(std::string(input)));
    checkInteger(json(std::string(input)));
  }
  // With false as the last argument a failed parse gives a discarded value instead of throwing.
  // Input that is JSON is checked twice: "12" in quotes is first a four-character text that reads
  // as 0, then a string that reads as 12.
  const json parsed = json::parse(input, nullptr, false);
  if (!parsed.is_discarded()) {
    checkTransferId(parsed);
    checkInteger(parsed);
  }
  check(kuv::extension::int64Value(nullptr) == 0, "nothing reads as 0");
  return 0;
}
