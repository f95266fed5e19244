#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/http_client.hpp"
#include "safari-extension/extension_context.hpp"

// The extension's calls to the desktop application's bridge service on
// 127.0.0.1:18766: a handshake before every call, and "wake",
// "bridge-session" and "legacy-api" built on it. The extension never starts
// the desktop application and never uses another port.
namespace kuv::extension {

class SafariWebExtensionHandler;

// The bundle's "kuv-bootstrap-capability.txt", read afresh: 64 lower-case
// hexadecimal digits (white space around them allowed), else "".
[[nodiscard]] std::string kuvBootstrapCapability(const std::filesystem::path& bundleDirectory);

// What a bridge call came back with: an HTTP status and body, or the
// transport error's description.
struct BridgeResult {
  std::optional<long> status;
  std::optional<std::string> body;
  std::optional<std::string> error;
};

// Sends exactly one request to the service (none when the capability is
// unavailable) and completes once. A stop request cancels the call in
// flight (it completes with an error then).
void kuvRequest(const SafariWebExtensionHandler& handler, const std::string& path,
                const std::string& method, std::optional<std::string> body, double timeoutSeconds,
                std::function<void(BridgeResult)> completion, std::stop_token stop = {});

// The handshake: the hello record, or an error text; never both, never
// neither. Nothing at all when the handler is gone when the answer arrives.
// A stop request cancels it as kuvRequest does.
void kuvHello(
    const std::shared_ptr<SafariWebExtensionHandler>& handler,
    std::function<void(std::optional<nlohmann::json> hello, std::string error)> completion,
    std::stop_token stop = {});

// How long a relayed call may take: the bridge answers "downloads" and
// "media-formats" only after slow work of its own.
[[nodiscard]] double relayTimeoutSeconds(const std::string& path);

void safariWake(const std::shared_ptr<SafariWebExtensionHandler>& handler,
                const nlohmann::json& message, const std::shared_ptr<ExtensionContext>& context);
void safariBridgeSession(const std::shared_ptr<SafariWebExtensionHandler>& handler,
                         const nlohmann::json& message,
                         const std::shared_ptr<ExtensionContext>& context);
void safariLegacyAPI(const std::shared_ptr<SafariWebExtensionHandler>& handler,
                     const nlohmann::json& message,
                     const std::shared_ptr<ExtensionContext>& context);

}  // namespace kuv::extension
