#include "platform/terminal_text.hpp"

#include <array>
#include <cstdio>

#include "platform/utf8.hpp"

namespace kuv::platform {
namespace {

void appendHex(std::string& out, char kind, unsigned value, int digits) {
  std::array<char, 16> buffer{};
  (void)std::snprintf(buffer.data(), buffer.size(), "\\%c%0*x", kind, digits, value);
  out += buffer.data();
}

}  // namespace

bool isTerminalControl(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x61c || c == 0x200e || c == 0x200f ||
         (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
}

void appendEscapedCharacter(std::string& out, char32_t c) {
  switch (c) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\v':
      out += "\\v";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    default:
      break;
  }
  if (c < 0x80) {
    appendHex(out, 'x', static_cast<unsigned>(c), 2);
  } else if (c < 0x10000) {
    appendHex(out, 'u', static_cast<unsigned>(c), 4);
  } else {
    appendHex(out, 'U', static_cast<unsigned>(c), 8);
  }
}

void appendEscapedByte(std::string& out, unsigned char byte) {
  appendHex(out, 'x', byte, 2);
}

std::string terminalText(std::string_view text, LineBreaks lineBreaks) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto character = utf8CharacterAt(text, i);
    if (!character) {
      appendEscapedByte(out, static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    const char32_t c = character->codePoint;
    const bool kept = lineBreaks == LineBreaks::Kept && (c == '\n' || c == '\t');
    if (isTerminalControl(c) && !kept) {
      appendEscapedCharacter(out, c);
    } else {
      out.append(text.substr(i, character->length));
    }
    i += character->length;
  }
  return out;
}

}  // namespace kuv::platform
