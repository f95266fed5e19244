/*
 * Splits a path at its slashes into a stack of views, lets ".." pop the stack, and joins what
 * remains; joining two paths ends in the same routine.
 */
#include "torrent-helper/path_clean.hpp"

#include <vector>

namespace kuv::torrent {

std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      // A kept ".." is never popped, so "../.." stays whole, while "a/../../b" gives "../b"; under
      // a root the surplus ".." is dropped, so "/.." gives "/".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  // Without this check an empty dir would turn the relative name "a" into the absolute "/a".
  if (dir.empty()) return cleanPath(name);
  if (name.empty()) return cleanPath(dir);
  std::string joined(dir);
  joined += '/';
  joined.append(name);
  return cleanPath(joined);
}

}  // namespace kuv::torrent
