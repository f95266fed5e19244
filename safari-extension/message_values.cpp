/*
 * Looks up one member of a message and hands it out as text, boolean or integer. Each lookup goes
 * through one helper that gives a pointer or null, and the readers then test the type behind it,
 * so a missing key and a wrong type end alike. Only the integer reader converts, and it treats its
 * sources differently: a number out of range is held at the nearest limit, while a text out of
 * range becomes 0.
 */
#include "safari-extension/message_values.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace kuv::extension {
namespace {

const nlohmann::json* member(const nlohmann::json& message, std::string_view key) {
  if (!message.is_object()) {
    return nullptr;
  }
  const auto found = message.find(key);
  return found == message.end() ? nullptr : &*found;
}

// The limits are tested before the cast, since casting a double outside the target's range is
// undefined behaviour in C++.
std::int64_t fromDouble(double value) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (std::isnan(value)) {
    return 0;
  }
  // 2^63 is exact as a double while the largest int64, 2^63 - 1, is not, hence >= here; -2^63
  // itself fits and passes the strict test below.
  if (value >= kLimit) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (value < -kLimit) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(value);  // truncates toward zero
}

std::int64_t fromText(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return 0;
  }
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // The digits must use up the whole text: "12a" stops at the "a" and gives 0, and so does "--5",
  // whose second sign an unsigned parse rejects.
  if (error != std::errc() || end != text.data() + text.size()) {
    return 0;
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // Negative values reach one further than positive ones: 9223372036854775808 is accepted after
    // a minus and returned as the minimum directly, because that magnitude does not fit the signed
    // type it would be negated in.
    if (magnitude > kMax + 1) {
      return 0;
    }
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(magnitude);
  }
  return magnitude > kMax ? 0 : static_cast<std::int64_t>(magnitude);
}

}  // namespace

std::optional<std::string> stringValue(const nlohmann::json& message, std::string_view key) {
  const auto* value = member(message, key);
  if (value == nullptr || !value->is_string()) {
    return std::nullopt;
  }
  return value->get<std::string>();
}

const std::string* stringReference(const nlohmann::json& message, std::string_view key) {
  const auto* value = member(message, key);
  if (value == nullptr || !value->is_string()) {
    return nullptr;
  }
  return &value->get_ref<const std::string&>();
}

std::optional<bool> boolValue(const nlohmann::json& message, std::string_view key) {
  const auto* value = member(message, key);
  if (value == nullptr || !value->is_boolean()) {
    return std::nullopt;
  }
  return value->get<bool>();
}

std::int64_t int64Value(const nlohmann::json* value) {
  if (value == nullptr) {
    return 0;
  }
  switch (value->type()) {
    case nlohmann::json::value_t::boolean:
      return value->get<bool>() ? 1 : 0;
    case nlohmann::json::value_t::number_integer:
      return value->get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned: {
      const auto n = value->get<std::uint64_t>();
      constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      return n > kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(n);
    }
    case nlohmann::json::value_t::number_float:
      return fromDouble(value->get<double>());
    case nlohmann::json::value_t::string:
      return fromText(value->get_ref<const std::string&>());
    default:
      return 0;
  }
}

std::int64_t int64Value(const nlohmann::json& message, std::string_view key) {
  return int64Value(member(message, key));
}

}  // namespace kuv::extension
