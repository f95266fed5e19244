#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// Reading one key of a script's message in one type. A key that is missing
// or holds another type counts as absent; numbers are never turned into
// text or the other way round, except by int64Value.
namespace kuv::extension {

[[nodiscard]] std::optional<std::string> stringValue(const nlohmann::json& message,
                                                     std::string_view key);
// The same without a copy, for texts of megabytes; null when absent. Valid
// while the message is.
[[nodiscard]] const std::string* stringReference(const nlohmann::json& message,
                                                 std::string_view key);
[[nodiscard]] std::optional<bool> boolValue(const nlohmann::json& message, std::string_view key);

// A number as a signed 64-bit integer (a fraction cut off, out-of-range
// values held at the nearest end, true and false as 1 and 0); a text that is
// wholly a decimal integer ("+" or "-", then ASCII digits) fitting in 64 bits;
// 0 for anything else, absence included.
[[nodiscard]] std::int64_t int64Value(const nlohmann::json* value);
[[nodiscard]] std::int64_t int64Value(const nlohmann::json& message, std::string_view key);

}  // namespace kuv::extension
