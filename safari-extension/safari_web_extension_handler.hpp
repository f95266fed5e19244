#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "safari-extension/extension_context.hpp"
#include "safari-extension/extension_services.hpp"

namespace kuv::extension {

// The native side of the Safari web extension. The host makes one handler
// per request and calls beginRequest once; the handler answers exactly once
// through reply, before beginRequest returns or later from a completion.
// Operations that finish later hold the handler only weakly: when it is gone
// by then, they end without answering.
class SafariWebExtensionHandler : public std::enable_shared_from_this<SafariWebExtensionHandler> {
 public:
  explicit SafariWebExtensionHandler(const ExtensionServices& services) : services_(services) {}

  void beginRequest(const std::shared_ptr<ExtensionContext>& context);

  // Completes the request with one item whose user-info map carries `record`
  // under the message key.
  static void reply(ExtensionContext& context, nlohmann::json record);

  [[nodiscard]] const ExtensionServices& services() const { return services_; }

 private:
  const ExtensionServices& services_;
};

// The actions whose handlers need the HTTP client or the notification
// service (a host without them passes such messages on instead).
[[nodiscard]] bool needsPlatformServices(std::string_view action);

// {"ok": false, "error": text}
[[nodiscard]] nlohmann::json failureReply(std::string_view text);

}  // namespace kuv::extension
