#pragma once

#include <optional>
#include <string>
#include <string_view>

// A URL read as a browser reads it, for deciding where a page is. Only the
// parts that decide that are given: the scheme and the host.
namespace kuv::platform {

struct UrlOrigin {
  std::string scheme;  // lower case
  // As the URL names it after parsing: a name in lower case, an IPv4
  // address in dotted decimal whatever its spelling ("0x7f.1" is
  // "127.0.0.1"), an IPv6 address in brackets. Empty for a file URL.
  std::string host;
};

// The URL's scheme and host under a browser's rules: in http and https URLs a
// backslash counts as a slash (so it ends the host), and user information
// before an "@" is not the host. Nothing when the URL does not parse cleanly
// (libcurl's URL parser refuses it, or it holds spaces or control
// characters) or libcurl cannot be loaded.
[[nodiscard]] std::optional<UrlOrigin> browserUrlOrigin(std::string_view url);

}  // namespace kuv::platform
