#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

// The one reader of JSON text that comes from outside: messages, answers of
// the bridge, the desktop application's settings, browser manifests. It is
// strict where a general parser is lenient, so that every reader in the
// helpers agrees on what counts as JSON.
namespace kuv::platform {

// Answers nested deeper than this are not accepted as JSON objects.
inline constexpr std::size_t kMaxJsonNesting = 1000;

// Deepest nesting of arrays and objects in a JSON text (brackets inside
// strings do not count). Only a bound matters, so malformed text is fine.
[[nodiscard]] std::size_t jsonNestingDepth(std::string_view text);

// Bytes to a JSON value; nothing for bytes that are not JSON (invalid UTF-8
// included) or that nest arrays and objects deeper than kMaxJsonNesting.
[[nodiscard]] std::optional<nlohmann::json> jsonValue(std::string_view bytes);

// Bytes to a JSON object; an empty object for anything that is not one, or
// that nests arrays and objects deeper than kMaxJsonNesting.
[[nodiscard]] nlohmann::json jsonObject(std::string_view bytes);

}  // namespace kuv::platform
