/*
 * Takes the message out of a request, picks the function for its action from one table, and packs
 * replies. The same table answers which actions need platform services, so dispatch and that
 * question cannot drift apart. A message of the wrong shape or with an unknown action is answered
 * here with a failure; otherwise the answer is left to the chosen function, at once or from a
 * later completion.
 */
#include "safari-extension/safari_web_extension_handler.hpp"

#include <array>
#include <utility>

#include "safari-extension/bridge_requests.hpp"
#include "safari-extension/extension_texts.hpp"
#include "safari-extension/image_download.hpp"
#include "safari-extension/message_values.hpp"
#include "safari-extension/post_notification.hpp"
#include "safari-extension/zip_transfer.hpp"

namespace kuv::extension {
namespace {

using Handler = SafariWebExtensionHandler;
using ActionHandler = void (*)(const std::shared_ptr<Handler>&, const nlohmann::json&,
                               const std::shared_ptr<ExtensionContext>&);

struct Action {
  std::string_view name;
  ActionHandler handler;
  // Has no influence on dispatch; it is only what needsPlatformServices returns.
  bool network;
};

// The file actions answer before they return and need no handler.
template <void (*action)(const nlohmann::json&, ExtensionContext&)>
void replyAtOnce(const std::shared_ptr<Handler>&, const nlohmann::json& message,
                 const std::shared_ptr<ExtensionContext>& context) {
  action(message, *context);
}

// Checked in this order, by exact, case-sensitive equality. Actions marked
// true need the HTTP client or the notification service.
const std::array<Action, 9> kActions = {{
    {"kuv-safari-download-image", &downloadImage, true},
    {"kuv-safari-notify", &postNotification, true},
    {"kuv-safari-zip-begin", &replyAtOnce<&beginZip>, false},
    {"kuv-safari-zip-chunk", &replyAtOnce<&appendZipChunk>, false},
    {"kuv-safari-zip-finish", &replyAtOnce<&finishZip>, false},
    {"kuv-safari-zip-abort", &replyAtOnce<&abortZip>, false},
    {"wake", &safariWake, true},
    {"bridge-session", &safariBridgeSession, true},
    {"legacy-api", &safariLegacyAPI, true},
}};

// The message record of a request: the first input item's user-info entry
// under the message key, when all of it has the expected shape.
const nlohmann::json* messageRecord(const ExtensionContext& context) {
  const auto& items = context.inputItems();
  if (items.empty()) {
    return nullptr;
  }
  const auto* item = std::get_if<ExtensionItem>(&items.front());
  if (item == nullptr || !item->userInfo || !item->userInfo->is_object()) {
    return nullptr;
  }
  const auto found = item->userInfo->find(kMessageKey);
  if (found == item->userInfo->end() || !found->is_object()) {
    return nullptr;
  }
  // The pointer leads into the request's item and nothing is copied, so work that finishes later
  // takes what it needs first, as postNotification does with its texts.
  return &*found;
}

}  // namespace

void SafariWebExtensionHandler::beginRequest(const std::shared_ptr<ExtensionContext>& context) {
  const nlohmann::json* message = messageRecord(*context);
  if (message == nullptr) {
    reply(*context, failureReply(texts::kInvalidMessage));
    return;
  }
  // A missing action, or one that is not text, becomes "", which matches no table entry and so
  // ends in the unsupported-action reply.
  const std::string action = stringValue(*message, "action").value_or("");
  for (const auto& candidate : kActions) {
    if (candidate.name == action) {
      // shared_from_this needs a handler that a shared_ptr already owns and throws otherwise, so a
      // handler must not be made on the stack.
      candidate.handler(shared_from_this(), *message, context);
      return;
    }
  }
  reply(*context, failureReply(std::string(texts::kUnsupportedAction) + action));
}

// Needs no handler, so a completion that outlives it can still answer. The nesting mirrors what
// messageRecord reads: item, user info, message key.
void SafariWebExtensionHandler::reply(ExtensionContext& context, nlohmann::json record) {
  nlohmann::json userInfo = nlohmann::json::object();
  userInfo[std::string(kMessageKey)] = std::move(record);
  std::vector<ExtensionItem> items;
  items.push_back(ExtensionItem{std::move(userInfo)});
  (void)context.completeRequestReturningItems(std::move(items));
}

bool needsPlatformServices(std::string_view action) {
  for (const auto& candidate : kActions) {
    if (candidate.name == action) {
      return candidate.network;
    }
  }
  // Unknown names count as needing nothing, like the file actions.
  return false;
}

nlohmann::json failureReply(std::string_view text) {
  return {{"ok", false}, {"error", text}};
}

}  // namespace kuv::extension
