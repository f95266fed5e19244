#pragma once

#include <string>
#include <string_view>

namespace kuv::platform {

// Text that reads as itself inside XML or a notification body that a
// service takes as markup: "&", "<" and ">" become entities.
[[nodiscard]] inline std::string escapedMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace kuv::platform
