/*
 * Checks JSON text strictly while copying little of it. scanJsonObject walks the top-level object
 * itself, recording each key and the exact span of its value, and lets Scanner::value step over
 * whatever is nested inside. jsonStringValue turns a span that is a string into text. The spans
 * are views into the caller's buffer, which has to outlive the returned members. A failure
 * anywhere rejects the whole text.
 */
#include "native-host/json_scan.hpp"

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace kuv::host {
namespace {

// A cursor over the bytes, moving from p_ towards end_. Methods that recognise a piece of syntax
// leave p_ just past it on success; after a failure p_ may stand part-way, so callers give up
// instead of trying another reading. consume and literal do not move when they do not match. Bytes
// are held unsigned so that comparisons such as >= 0x80 work even where char is signed.
class Scanner {
 public:
  explicit Scanner(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  [[nodiscard]] const char* position() const { return reinterpret_cast<const char*>(p_); }
  [[nodiscard]] bool atEnd() const { return p_ == end_; }

  void skipByteOrderMark() {
    if (end_ - p_ >= 3 && p_[0] == 0xef && p_[1] == 0xbb && p_[2] == 0xbf) {
      p_ += 3;
    }
  }

  void skipWhiteSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) {
      ++p_;
    }
  }

  bool consume(unsigned char c) {
    if (p_ != end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  [[nodiscard]] bool peekIs(unsigned char c) const { return p_ != end_ && *p_ == c; }

  // A string literal; `escaped` tells whether it holds any backslash.
  bool string(bool& escaped) {
    escaped = false;
    if (!consume('"')) {
      return false;
    }
    for (;;) {
      // Plain ASCII runs are the common case.
      while (p_ != end_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') {
        ++p_;
      }
      if (p_ == end_) {
        return false;
      }
      const unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        escaped = true;
        if (!escape()) {
          return false;
        }
      } else if (c < 0x20) {
        return false;
      } else if (!utf8Sequence()) {
        return false;
      }
    }
  }

  // Takes an optional minus, an integer part, then an optional fraction and exponent. It stops
  // where the number ends and leaves what follows to the caller: 01 is read as 0, and the text is
  // rejected at the 1, where a comma or closer is due.
  bool number() {
    const unsigned char* start = p_;
    bool plainInteger = true;
    consume('-');
    if (consume('0')) {
      // no further digits may follow a leading zero
    } else if (!digits()) {
      return false;
    }
    if (consume('.')) {
      plainInteger = false;
      if (!digits()) {
        return false;
      }
    }
    if (peekIs('e') || peekIs('E')) {
      ++p_;
      plainInteger = false;
      if (!consume('+')) {
        consume('-');
      }
      if (!digits()) {
        return false;
      }
    }
    // Integers up to 19 digits always fit; anything else must not overflow a double.
    if (!plainInteger || p_ - start > 19) {
      // strtod needs a terminated string, which a slice of the buffer is not. 1e400 comes back as
      // infinity and is refused; 1e-400 merely shrinks towards zero and passes.
      const std::string text(reinterpret_cast<const char*>(start),
                             static_cast<std::size_t>(p_ - start));
      if (std::isinf(std::strtod(text.c_str(), nullptr))) {
        return false;
      }
    }
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size()) {
      return false;
    }
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (p_[i] != static_cast<unsigned char>(word[i])) {
        return false;
      }
    }
    p_ += word.size();
    return true;
  }

  // One whole JSON value of any depth, with an explicit stack of open containers.
  bool value() {
    // Holds one opening byte per unclosed container. For [1,{"a":2}] it holds '[' after the first
    // byte and '[' '{' once the key "a" and its colon are read; then } and ] empty it and the
    // value is complete.
    std::vector<unsigned char> open;
    bool escaped = false;
    for (;;) {
      skipWhiteSpace();
      if (p_ == end_) {
        return false;
      }
      bool complete = true;  // a scalar or an empty container was read
      switch (*p_) {
        case '{':
          ++p_;
          skipWhiteSpace();
          if (!consume('}')) {
            // The first key is read here and later ones after their comma, so the outer loop
            // resumes where a value is due.
            if (!memberKey()) {
              return false;
            }
            open.push_back('{');
            complete = false;
          }
          break;
        case '[':
          ++p_;
          skipWhiteSpace();
          if (!consume(']')) {
            open.push_back('[');
            complete = false;
          }
          break;
        case '"':
          if (!string(escaped)) {
            return false;
          }
          break;
        case 't':
          if (!literal("true")) {
            return false;
          }
          break;
        case 'f':
          if (!literal("false")) {
            return false;
          }
          break;
        case 'n':
          if (!literal("null")) {
            return false;
          }
          break;
        default:
          if (!number()) {
            return false;
          }
          break;
      }
      if (!complete) {
        continue;
      }
      // After a value: close containers until one wants another element.
      for (;;) {
        if (open.empty()) {
          // Returns before skipping any white space, so the span recorded by scanJsonObject ends
          // exactly at the value's last byte and can be compared with words such as true.
          return true;
        }
        skipWhiteSpace();
        const unsigned char closer = open.back() == '{' ? '}' : ']';
        if (consume(closer)) {
          open.pop_back();
          continue;
        }
        if (!consume(',')) {
          return false;
        }
        if (open.back() == '{') {
          skipWhiteSpace();
          if (!memberKey()) {
            return false;
          }
        }
        // A comma was read, so another value must follow: in [1,] the ] falls through to number()
        // and fails.
        break;
      }
    }
  }

  // A key and its colon, with the white space between.
  bool memberKey() {
    bool escaped = false;
    if (!string(escaped)) {
      return false;
    }
    skipWhiteSpace();
    return consume(':');
  }

 private:
  // Needs at least one digit, which is what rejects "1." and "1e".
  bool digits() {
    const unsigned char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
      ++p_;
    }
    return p_ != start;
  }

  std::optional<unsigned> hex4() {
    if (end_ - p_ < 4) {
      return std::nullopt;
    }
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      const unsigned char c = *p_++;
      // Each digit shifts the earlier ones up by four bits: 00e9 ends as 0xe9, or 233.
      value <<= 4U;
      if (c >= '0' && c <= '9') {
        value |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return value;
  }

  bool escape() {
    ++p_;  // the backslash
    if (p_ == end_) {
      return false;
    }
    const unsigned char c = *p_++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    const auto unit = hex4();
    if (!unit || (*unit >= 0xdc00 && *unit <= 0xdfff)) {
      return false;  // not hex, or a low surrogate without its high half
    }
    if (*unit >= 0xd800 && *unit <= 0xdbff) {
      if (!consume('\\') || !consume('u')) {
        return false;
      }
      const auto low = hex4();
      return low && *low >= 0xdc00 && *low <= 0xdfff;
    }
    return true;
  }

  bool continuation() {
    if (p_ != end_ && (*p_ & 0xc0U) == 0x80U) {
      ++p_;
      return true;
    }
    return false;
  }

  // One multi-byte UTF-8 character: shortest form, no surrogates, at most U+10FFFF.
  bool utf8Sequence() {
    // The caller has already seen a byte of 0x80 or more here, so reading it needs no end check.
    // The lead byte fixes the length, and for e0, ed, f0 and f4 it also narrows the second byte:
    // e0 80 and f0 80 would start overlong forms, ed a0 a surrogate, and f4 90 a character beyond
    // U+10FFFF. Leads 80 to c1 and f5 to ff match no branch and fail.
    const unsigned char lead = *p_++;
    const auto inRange = [&](unsigned char low, unsigned char high) {
      if (p_ != end_ && *p_ >= low && *p_ <= high) {
        ++p_;
        return true;
      }
      return false;
    };
    if (lead >= 0xc2 && lead <= 0xdf) {
      return continuation();
    }
    if (lead == 0xe0) {
      return inRange(0xa0, 0xbf) && continuation();
    }
    if ((lead >= 0xe1 && lead <= 0xec) || lead == 0xee || lead == 0xef) {
      return continuation() && continuation();
    }
    if (lead == 0xed) {
      return inRange(0x80, 0x9f) && continuation();
    }
    if (lead == 0xf0) {
      return inRange(0x90, 0xbf) && continuation() && continuation();
    }
    if (lead >= 0xf1 && lead <= 0xf3) {
      return continuation() && continuation() && continuation();
    }
    if (lead == 0xf4) {
      return inRange(0x80, 0x8f) && continuation() && continuation();
    }
    return false;
  }

  const unsigned char* p_;
  const unsigned char* end_;
};

}  // namespace

std::optional<std::vector<JsonMember>> scanJsonObject(std::string_view text) {
  Scanner scanner(text);
  scanner.skipByteOrderMark();
  scanner.skipWhiteSpace();
  if (!scanner.consume('{')) {
    return std::nullopt;
  }
  std::vector<JsonMember> members;
  scanner.skipWhiteSpace();
  if (!scanner.consume('}')) {
    for (;;) {
      scanner.skipWhiteSpace();
      const char* keyStart = scanner.position();
      bool escaped = false;
      if (!scanner.string(escaped)) {
        return std::nullopt;
      }
      const std::string_view keyLiteral(keyStart,
                                        static_cast<std::size_t>(scanner.position() - keyStart));
      scanner.skipWhiteSpace();
      if (!scanner.consume(':')) {
        return std::nullopt;
      }
      scanner.skipWhiteSpace();
      const char* valueStart = scanner.position();
      if (!scanner.value()) {
        return std::nullopt;
      }
      auto key = escaped ? jsonStringValue(keyLiteral)
                         : std::optional<std::string>(keyLiteral.substr(1, keyLiteral.size() - 2));
      if (!key) {
        return std::nullopt;
      }
      members.push_back({std::move(*key),
                         std::string_view(valueStart, static_cast<std::size_t>(scanner.position() -
                                                                               valueStart))});
      scanner.skipWhiteSpace();
      if (scanner.consume('}')) {
        break;
      }
      if (!scanner.consume(',')) {
        return std::nullopt;
      }
    }
  }
  scanner.skipWhiteSpace();
  // Anything but white space after the closing brace, a second object included, makes the text
  // invalid.
  if (!scanner.atEnd()) {
    return std::nullopt;
  }
  return members;
}

std::optional<std::string> jsonStringValue(std::string_view literal) {
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') {
    return std::nullopt;
  }
  if (literal.find('\\') == std::string_view::npos) {
    return std::string(literal.substr(1, literal.size() - 2));
  }
  const auto parsed = nlohmann::json::parse(literal.begin(), literal.end(), nullptr, false);
  // A failed parse gives a discarded value, which is not a string either.
  if (!parsed.is_string()) {
    return std::nullopt;
  }
  return parsed.get<std::string>();
}

}  // namespace kuv::host
