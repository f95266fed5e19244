#pragma once

#include <memory>
#include <nlohmann/json.hpp>

#include "safari-extension/extension_context.hpp"

namespace kuv::extension {

class SafariWebExtensionHandler;

// Shows one desktop notification ("title", "message", "sound"), asking for
// permission first when it was never asked; always answers from a
// completion of the notification center (not at all when the handler is gone
// by then).
void postNotification(const std::shared_ptr<SafariWebExtensionHandler>& handler,
                      const nlohmann::json& message,
                      const std::shared_ptr<ExtensionContext>& context);

}  // namespace kuv::extension
