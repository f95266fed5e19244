#pragma once

#include <string>
#include <string_view>

// URL paths built from text that may hold anything. Kept apart from the HTTP
// client so that programs which only build URLs do not load the HTTP library.
namespace kuv::platform {

// Percent-encodes text for use inside a URL path: the unreserved characters,
// the sub-delimiters, ":", "@" and "/" stay as they are; every other byte
// (including "?", "#", "%" and space) becomes %XX.
[[nodiscard]] std::string percentEncodePath(std::string_view path);

// `base` followed by `path` as a path component: exactly one "/" between
// them, `path` percent-encoded so that nothing in it starts a query or a
// fragment.
[[nodiscard]] std::string appendPathComponent(std::string_view base, std::string_view path);

}  // namespace kuv::platform
