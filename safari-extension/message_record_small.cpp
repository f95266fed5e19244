#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/json_value.hpp"
#include "safari-extension/message_record.hpp"

namespace kuv::extension {

bool isMessageKey(std::string_view key) {
  // Every key that an action reads (the action, the archive, image,
  // notification and bridge relay members).
  static constexpr std::array<std::string_view, 15> kKeys = {
      "action",   "transferId", "data",    "offset",       "totalBytes",
      "filename", "url",        "pageUrl", "cookieHeader", "title",
      "message",  "sound",      "path",    "method",       "bodyJSON"};
  return std::find(kKeys.begin(), kKeys.end(), key) != kKeys.end();
}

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
  // Depth 1 holds the message's members; members no action reads, and what
  // lies inside a member's list or map, are dropped as they are read.
  const nlohmann::json::parser_callback_t keepMembers =
      [](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (depth == 1 && event == nlohmann::json::parse_event_t::key) {
          return isMessageKey(parsed.get_ref<const std::string&>());
        }
        return depth <= 1;
      };
  auto parsed = nlohmann::json::parse(body.begin(), body.end(), keepMembers, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    return std::nullopt;
  }
  return parsed;
}

}  // namespace kuv::extension
