// Free text and request identifiers cleaned for the host's trace lines.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "native-host/runtime_trace.hpp"
#include "platform/utf8.hpp"

namespace {

using kuv::fuzz::check;

// Dots and colons are not in this set, though identifierAscii allows them, so either one ends a
// token-like run.
bool tokenCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '=' || c == '-';
}

bool identifierAscii(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == ':';
}

bool asciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool startsWithAddress(std::string_view text) {
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (text.size() > scheme.size() && !asciiSpace(text[scheme.size()])) {
      bool same = true;
      for (std::size_t i = 0; i < scheme.size() && same; ++i) {
        same = lower(text[i]) == scheme[i];
      }
      if (same) {
        return true;
      }
    }
  }
  return false;
}

// The first rules hold for every input and limit; the last one gives the exact result for input
// simple enough to predict.
void checkCleanText(std::string_view input, int limit) {
  const std::string cleaned = kuv::host::traceSafe(input, limit);
  check(kuv::platform::isValidUtf8(cleaned), "a cleaned text is UTF-8");
  check(cleaned.find('\n') == std::string::npos && cleaned.find('\r') == std::string::npos,
        "a cleaned text is on one line");
  std::size_t run = 0;
  for (std::size_t i = 0; i < cleaned.size(); ++i) {
    // A run may reach 23 characters; the 24th fails, and any other character starts the count
    // again.
    run = tokenCharacter(cleaned[i]) ? run + 1 : 0;
    check(run < 24, "no token-like run of 24 characters is left");
    // Tested from every position, so an address in the middle of a word is found as well.
    check(!startsWithAddress(cleaned.substr(i)), "no web address is left");
  }
  if (!input.empty()) {
    check(!cleaned.empty(), "a text keeps at least one character");
  }
  // ASCII without line ends is one character per byte, so the cut is exact.
  bool plain = true;
  for (const char c : input) {
    plain = plain && static_cast<unsigned char>(c) < 0x80 && c != '\r' && c != '\n';
  }
  // A limit below 1 counts as 1, in line with the rule above that a non-empty text never becomes
  // empty.
  const std::size_t keep = limit < 1 ? 1 : static_cast<std::size_t>(limit);
  // The exact cut is expected only when neither text holds a "<": "hello" with a limit of 3 must
  // then give "hel".
  if (plain && cleaned.find('<') == std::string::npos &&
      input.find('<') == std::string_view::npos) {
    check(cleaned == input.substr(0, keep), "plain text is only cut");
  }
}

void checkIdentifier(std::string_view input) {
  const std::string mapped = kuv::host::traceIdentifier(std::string(input));
  check(kuv::platform::isValidUtf8(mapped), "an identifier is UTF-8");
  // Handled apart because the mapping below would expect an empty result here.
  if (input.empty()) {
    check(mapped == "none", "an empty identifier reads none");
    return;
  }
  for (const char c : mapped) {
    check(static_cast<unsigned char>(c) >= 0x80 || identifierAscii(c),
          "an identifier holds no ASCII besides letters, digits and -_.:");
  }
  bool ascii = true;
  for (const char c : input) {
    // Input with a carriage return is left out of the exact comparison, while a line feed stays in
    // and must become "_".
    ascii = ascii && static_cast<unsigned char>(c) < 0x80 && c != '\r';
  }
  if (ascii) {
    std::string expected;
    // Characters that are not allowed are replaced, not dropped, so the limit counts input bytes:
    // "a b" becomes "a_b".
    for (std::size_t i = 0; i < input.size() && i < 96; ++i) {
      expected += identifierAscii(input[i]) ? input[i] : '_';
    }
    check(mapped == expected, "an ASCII identifier keeps its allowed characters, up to 96");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kuv::fuzz::ByteReader bytes(std::string_view(reinterpret_cast<const char*>(data), size));
  // A byte of 0 gives a limit of -8 and one of 20 gives 12.
  const int limit = static_cast<int>(bytes.byte()) - 8;  // zero and negative limits included
  const std::string_view text = bytes.rest();
  checkCleanText(text, limit);
  checkIdentifier(text);
  // This result does not depend on the input, so it is checked for the empty one only.
  if (size == 0) {
    check(kuv::host::traceIdentifier(std::nullopt) == "none", "no identifier reads none");
  }
  return 0;
}
