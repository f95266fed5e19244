#include "platform/json_value.hpp"

#include <algorithm>
#include <utility>

namespace kuv::platform {

std::size_t jsonNestingDepth(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

std::optional<nlohmann::json> jsonValue(std::string_view bytes) {
  // The JSON parser takes a NUL byte for the end of its input and would
  // accept "{}" followed by a NUL and anything at all; JSON has no raw NUL.
  if (bytes.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  // Writing a reply walks the value recursively; a value nested deeper than
  // any real one could exhaust the stack, so it counts as no JSON at all.
  if (jsonNestingDepth(bytes) > kMaxJsonNesting) {
    return std::nullopt;
  }
  auto parsed = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (parsed.is_discarded()) {
    return std::nullopt;
  }
  return parsed;
}

nlohmann::json jsonObject(std::string_view bytes) {
  auto parsed = jsonValue(bytes);
  if (!parsed || !parsed->is_object()) {
    return nlohmann::json::object();
  }
  return std::move(*parsed);
}

}  // namespace kuv::platform
