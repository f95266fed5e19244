// kuv-torrent's command line: the flag parser with its integer, boolean and
// quoting pieces. The input is the argument list, arguments split at NUL.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "platform/utf8.hpp"
#include "torrent-helper/flags.hpp"

namespace {

using kuv::fuzz::check;

// The whole text must be hexadecimal. from_chars stops at the first other character without an
// error, so the end is compared too: "4g" is refused and not read as 4.
std::optional<unsigned> hexValue(std::string_view digits) {
  unsigned value = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (error != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

// Puts the high bits in the lead byte and six bits in each byte after it: 0x20AC becomes E2 82 AC.
void appendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads a quoted text back: the escapes quote() writes, and nothing else.
std::optional<std::string> unquote(std::string_view quoted) {
  // The length test keeps a lone quotation mark from counting as both the opening and the closing
  // one.
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
    return std::nullopt;
  }
  quoted = quoted.substr(1, quoted.size() - 2);
  std::string out;
  while (!quoted.empty()) {
    const char c = quoted.front();
    quoted.remove_prefix(1);
    if (c == '"' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return std::nullopt;  // must have been escaped
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash at the very end has nothing left to escape.
    if (quoted.empty()) {
      return std::nullopt;
    }
    const char e = quoted.front();
    quoted.remove_prefix(1);
    // The two strings are matched by position: "n" is at index 5 of the first, and the line feed
    // at index 5 of the second. A new escape has to go into the same place in both.
    const std::string_view simple = "\"\\abfnrtv";
    const std::string_view meaning = "\"\\\a\b\f\n\r\t\v";
    if (const auto at = simple.find(e); at != std::string_view::npos) {
      out += meaning[at];
      continue;
    }
    // Numeric escapes have a fixed length, so a digit that follows one is ordinary text. A letter
    // that is no known escape gets 0 and is refused.
    const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0 || quoted.size() < digits) {
      return std::nullopt;
    }
    const auto value = hexValue(quoted.substr(0, digits));
    quoted.remove_prefix(digits);
    if (!value) {
      return std::nullopt;
    }
    if (e == 'x') {
      out += static_cast<char>(*value);
    } else {
      appendUtf8(out, *value);
    }
  }
  return out;
}

// The quoted form must be valid UTF-8 even when the text is not, and reading it back byte for byte
// shows that quoting loses nothing.
void checkQuote(std::string_view text) {
  const std::string quoted = kuv::torrent::quote(text);
  check(kuv::platform::isValidUtf8(quoted), "a quoted text is UTF-8");
  const auto back = unquote(quoted);
  check(back && *back == text, "a quoted text reads back to the same bytes");
}

// Plain decimal, [+-]?digits without a leading zero, against from_chars.
void checkInteger(std::string_view text) {
  std::int64_t parsed = 0;
  const std::string reason = kuv::torrent::parseInt64(text, parsed);
  check(reason.empty() || reason == "parse error" || reason == "value out of range",
        "an integer is read or refused with one of two reasons");
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    digits.remove_prefix(1);
  }
  // A lone "0" is decimal, with or without a sign. Texts such as "007", "0x1f" or "1_000" are not,
  // and for them only the wording of the reason is checked.
  const bool decimal = !digits.empty() && (digits[0] != '0' || digits.size() == 1) &&
                       digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (!decimal) {
    return;
  }
  // A decimal has at least one digit, so the first character exists. The plus goes because
  // from_chars does not take one.
  const std::string_view signedText = text[0] == '+' ? text.substr(1) : text;
  std::int64_t expected = 0;
  const auto [end, error] =
      std::from_chars(signedText.data(), signedText.data() + signedText.size(), expected);
  // "9223372036854775808" ends up here, while the same digits after a minus still fit as the
  // smallest value.
  if (error == std::errc::result_out_of_range) {
    check(reason == "value out of range", "a decimal beyond 64 bits is out of range");
  } else {
    check(error == std::errc() && end == signedText.data() + signedText.size(),
          "the decimal oracle reads its own input");
    check(reason.empty() && parsed == expected, "a decimal reads as its value");
  }
}

void checkBoolean(std::string_view text) {
  bool value = false;
  const bool read = kuv::torrent::parseBool(text, value);
  const bool truth = text == "1" || text == "t" || text == "T" || text == "true" ||
                     text == "TRUE" || text == "True";
  const bool falsity = text == "0" || text == "f" || text == "F" || text == "false" ||
                       text == "FALSE" || text == "False";
  // The value is compared only when the text was read. Other mixtures of case, such as "tRUE",
  // must be refused.
  check(read == (truth || falsity) && (!read || value == truth),
        "exactly the twelve spellings are booleans");
}

void checkTrim(std::string_view text) {
  const std::string_view trimmed = kuv::torrent::trimSpace(text);
  const std::string_view space = " \t\n\v\f\r";
  // Has to come first, because front and back are undefined on an empty view.
  if (trimmed.empty()) {
    check(text.find_first_not_of(space) == std::string_view::npos, "only space trims to nothing");
    return;
  }
  // Compares addresses, not contents: the result has to be a view into the text itself, so it is
  // valid only as long as the text is.
  check(
      trimmed.data() >= text.data() && trimmed.data() + trimmed.size() <= text.data() + text.size(),
      "a trimmed text lies within the text");
  check(space.find(trimmed.front()) == std::string_view::npos &&
            space.find(trimmed.back()) == std::string_view::npos,
        "a trimmed text has no space at either end");
}

// A text option is an argument, or an argument's part after "=".
bool cameFromArguments(const std::string& value, const std::vector<std::string>& args) {
  // An empty option passes, since it may simply not have been given.
  if (value.empty()) {
    return true;
  }
  for (const auto& arg : args) {
    if (arg == value) {
      return true;
    }
    // Splits at the first "=" only and compares everything after it, so "-dir=a=b" accounts for
    // the value "a=b" but not for "b".
    const auto eq = arg.find('=');
    if (eq != std::string::npos && arg.compare(eq + 1, std::string::npos, value) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // NUL serves as the divider because a command-line argument cannot contain one.
  const auto args =
      kuv::fuzz::splitAtNul(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto result = kuv::torrent::parseFlags(args);
  if (const auto* parsed = std::get_if<kuv::torrent::Parsed>(&result)) {
    check(cameFromArguments(parsed->options.source, args) &&
              cameFromArguments(parsed->options.dir, args),
          "text options come from the arguments");
  } else if (const auto* bad = std::get_if<kuv::torrent::BadCommandLine>(&result)) {
    check(!bad->message.empty(), "a bad command line says why");
  }
  // Each argument also goes straight to the smaller pieces, whatever parseFlags made of the list
  // as a whole.
  for (const auto& arg : args) {
    checkQuote(arg);
    checkInteger(arg);
    checkBoolean(arg);
    checkTrim(arg);
  }
  return 0;
}
