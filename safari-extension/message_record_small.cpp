#include <nlohmann/json.hpp>

#include "platform/json_value.hpp"
#include "safari-extension/message_record.hpp"

namespace kuv::extension {

bool isObjectText(std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) {
    body.remove_prefix(3);
  }
  const auto first = body.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && body[first] == '{';
}

std::optional<nlohmann::json> parseSmallMessage(std::string_view body) {
  if (!isObjectText(body) || body.find('\0') != std::string_view::npos ||
      platform::jsonNestingDepth(body) > platform::kMaxJsonNesting) {
    return std::nullopt;
  }
  // Depth 1 holds the message's members; what lies inside a member's list or
  // map is dropped as it is read.
  const nlohmann::json::parser_callback_t keepMembers = [](int depth, nlohmann::json::parse_event_t,
                                                           nlohmann::json&) { return depth <= 1; };
  auto parsed = nlohmann::json::parse(body.begin(), body.end(), keepMembers, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    return std::nullopt;
  }
  return parsed;
}

}  // namespace kuv::extension
