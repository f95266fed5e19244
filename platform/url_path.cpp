/*
 * Joins URL text byte by byte: the base is copied as it stands, and only the appended path is
 * percent-encoded.
 */
#include "platform/url_path.hpp"

#include <cctype>

namespace kuv::platform {

std::string percentEncodePath(std::string_view path) {
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@/";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    // The C locale may let isalnum accept bytes from 0x80 up; the range test keeps those encoded.
    if (std::isalnum(byte) != 0 && byte < 0x80) {
      out += c;
    } else if (kKept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      // High four bits first: a space, 0x20, becomes %20.
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

std::string appendPathComponent(std::string_view base, std::string_view path) {
  std::string url(base);
  if (url.empty() || url.back() != '/') url += '/';
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  url += percentEncodePath(path);
  return url;
}

}  // namespace kuv::platform
