#pragma once

#include <string>
#include <string_view>

namespace kuv::torrent {

// Lexical clean-up of a slash-separated path: repeated separators folded,
// "." elements dropped, ".." elements resolved against what precedes them,
// no trailing separator; "." for an empty result. The file system is not
// consulted.
[[nodiscard]] std::string cleanPath(std::string_view path);

// `dir` and `name` joined with one separator, then cleaned.
[[nodiscard]] std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace kuv::torrent
