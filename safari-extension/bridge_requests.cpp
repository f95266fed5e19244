/*
 * Carries calls from the extension's script to a service on loopback port 18766 and turns the
 * outcome into JSON replies. The three message handlers all start with the handshake in kuvHello,
 * which sends its request through kuvRequest, as does the relayed call. Results come back through
 * completion callbacks that hold the context, so a reply can be sent after the handler function
 * has returned. The session token from a handshake goes into the relay envelope of that same call
 * and is not copied into the replies built here. Each request carries the context's abandonment
 * token as its stop token.
 */
#include "safari-extension/bridge_requests.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "platform/loopback_listener.hpp"
#include "platform/native_messaging.hpp"
#include "platform/text_files.hpp"
#include "safari-extension/extension_texts.hpp"
#include "safari-extension/message_values.hpp"
#include "safari-extension/safari_web_extension_handler.hpp"

namespace kuv::extension {
namespace {

constexpr std::string_view kServiceBase = "http://127.0.0.1:18766";
constexpr std::uint16_t kServicePort = 18766;
constexpr std::string_view kUserAgent = "KUV-SafariBridge/2.0";
constexpr std::string_view kCapabilityFile = "kuv-bootstrap-capability.txt";
constexpr std::size_t kMaxCapabilityFileBytes = std::size_t{64} * 1024;
constexpr double kHelloTimeoutSeconds = 2.0;

// Accepts exactly 64 characters, digits and lowercase a to f only. The empty string fails, which
// lets kuvBootstrapCapability use it to mean "none".
bool isCapability(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The base followed by each non-empty piece of the path as one path
// component, so that nothing in a piece can start a query or a fragment.
std::string serviceUrl(std::string_view path) {
  std::string url(kServiceBase);
  std::size_t start = 0;
  // For "v1/hello" the first round finds the slash at 2 and appends "v1", the second starts at 3,
  // finds none and appends "hello", then start becomes 9, past the size of 8, and the loop ends.
  // Leading, trailing and doubled slashes give empty pieces, which are skipped.
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    if (end > start) {
      url = platform::appendPathComponent(url, path.substr(start, end - start));
    }
    start = end + 1;
  }
  return url;
}

// Ends the text with a full stop unless it has one; empty text stays empty.
std::string sentence(std::string text) {
  if (!text.empty() && text.back() != '.') {
    text += '.';
  }
  return text;
}

// An empty handshake answer tells no more than none: no bridge stands behind it.
bool hasHelloBody(const BridgeResult& result) {
  return result.body && !result.body->empty();
}

void reply(ExtensionContext& context, nlohmann::json record) {
  SafariWebExtensionHandler::reply(context, std::move(record));
}

nlohmann::json bridgeFailure(std::string_view error) {
  return {{"ok", false}, {"helperVersion", texts::kHelperVersion}, {"error", error}};
}

// Differs from bridgeFailure by the notRunning flag and the protocol version. The handlers use it
// for every failed handshake, whatever the error text says.
nlohmann::json notRunning(std::string_view error) {
  return {{"ok", false},
          {"notRunning", true},
          {"helperVersion", texts::kHelperVersion},
          {"protocolVersion", texts::kProtocolVersion},
          {"error", error}};
}

// The relayed call's answer as the script gets it.
nlohmann::json relayReply(const BridgeResult& result) {
  // The error is tested first because a failed request carries neither status nor body.
  if (result.error) {
    return bridgeFailure(*result.error);
  }
  if (!result.status || !result.body) {
    return bridgeFailure(texts::kServiceNotResponding);
  }
  nlohmann::json answer = platform::jsonObject(*result.body);
  // These three assignments replace fields of the same name in the service's answer, so the script
  // sees the helper's values.
  answer["helperVersion"] = texts::kHelperVersion;
  answer["httpStatus"] = static_cast<std::int64_t>(*result.status);
  answer["safariBridge"] = true;
  // The service's own "ok" wins over the status: a 200 whose body says false stays false. Only
  // without one does the status decide, so 204 gives true and 404 gives false.
  if (!answer.contains("ok")) {
    answer["ok"] = *result.status >= 200 && *result.status <= 299;
  }
  return answer;
}

}  // namespace

// The match is exact and expects no leading slash: "downloads" gets 180 seconds, while
// "/downloads" or "downloads/1" would get 12. safariLegacyAPI strips the slash before asking.
double relayTimeoutSeconds(const std::string& path) {
  if (path == "downloads") {
    return 180.0;
  }
  if (path == "media-formats") {
    return 40.0;
  }
  return 12.0;
}

// Reads the file anew on every call, so a replaced capability is used from the next request on. A
// file that yields no text or malformed text gives an empty string, which kuvRequest reports as
// unavailable.
std::string kuvBootstrapCapability(const std::filesystem::path& bundleDirectory) {
  const auto text =
      platform::readTrimmedTextFile(bundleDirectory / kCapabilityFile, kMaxCapabilityFileBytes);
  return text && isCapability(*text) ? *text : std::string();
}

// Passes completion either an error alone or a status with a body. The early exits call it before
// this function returns, so a caller must be ready for that as well as for a later call from the
// requester.
void kuvRequest(const SafariWebExtensionHandler& handler, const std::string& path,
                const std::string& method, std::optional<std::string> body, double timeoutSeconds,
                std::function<void(BridgeResult)> completion, std::stop_token stop) {
  const std::string capability = kuvBootstrapCapability(handler.services().bundleDirectory);
  platform::HttpRequester* http = handler.services().http;
  if (capability.empty() || http == nullptr) {
    completion({std::nullopt, std::nullopt, std::string(texts::kBootstrapUnavailable)});
    return;
  }
  // Another user's listener on the port gets neither the capability nor the
  // call: for this user the application is not running.
  if (platform::loopbackListener(kServicePort, ::geteuid()).owner !=
      platform::ListenerOwner::thisUser) {
    completion({std::nullopt, std::nullopt, std::string(texts::kNotRunning)});
    return;
  }
  platform::HttpRequest request;
  request.url = serviceUrl(path);
  request.method = method;
  request.timeoutSeconds = timeoutSeconds;
  request.stop = std::move(stop);
  request.headers = {{"User-Agent", std::string(kUserAgent)}, {"X-KUV-Bootstrap", capability}};
  // Without a body, as in the handshake, no Content-Type header is sent.
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
  }
  http->start(std::move(request), [completion = std::move(completion)](platform::HttpResult r) {
    BridgeResult result;
    if (r) {
      // Any HTTP status counts as an answer here, 404 and 500 included; judging it is left to the
      // caller.
      result.status = r->status;
      result.body = std::move(r->body);
    } else if (r.failure() == platform::HttpFailure::couldNotConnect) {
      // Nothing listens on the port: the desktop application is not running.
      result.error = std::string(texts::kNotRunning);
    } else {
      result.error = sentence(r.errorText());
    }
    completion(std::move(result));
  });
}

// Completion gets the handshake object and an empty string, or no object and an error text. It is
// not called at all once the handler is gone.
void kuvHello(const std::shared_ptr<SafariWebExtensionHandler>& handler,
              std::function<void(std::optional<nlohmann::json>, std::string)> completion,
              std::stop_token stop) {
  // A weak reference keeps a pending request from prolonging the handler's life.
  std::weak_ptr<SafariWebExtensionHandler> weak = handler;
  kuvRequest(
      *handler, "v1/hello", "GET", std::nullopt, kHelloTimeoutSeconds,
      [weak, completion = std::move(completion)](BridgeResult result) {
        if (weak.expired()) {
          return;
        }
        if (result.error) {
          return completion(std::nullopt, *result.error);
        }
        // Stricter than the relay: only 200 with a non-empty body will do, so even a 204 is
        // reported as not running.
        if (!result.status || *result.status != 200 || !hasHelloBody(result)) {
          return completion(std::nullopt, std::string(texts::kNotRunning));
        }
        nlohmann::json hello = platform::jsonObject(*result.body);
        const auto ok = hello.find("ok");
        const auto protocol = hello.find("protocolVersion");
        const auto token = hello.find("sessionToken");
        // Types are checked before values are read, since the JSON library throws on a mismatched
        // get. An "ok" of 1 or an empty token therefore ends as a failed handshake, not as an
        // exception.
        if (ok != hello.end() && ok->is_boolean() && ok->get<bool>() && protocol != hello.end() &&
            protocol->is_string() && *protocol == texts::kProtocolVersion && token != hello.end() &&
            token->is_string() && !token->get_ref<const std::string&>().empty()) {
          return completion(std::move(hello), std::string());
        }
        completion(std::nullopt, std::string(texts::kHandshakeFailed));
      },
      std::move(stop));
}

// Calls in flight stop when the browser is gone: nobody waits for their
// answer, and the host ends only after them.
void safariWake(const std::shared_ptr<SafariWebExtensionHandler>& handler, const nlohmann::json&,
                const std::shared_ptr<ExtensionContext>& context) {
  kuvHello(
      handler,
      [context](const std::optional<nlohmann::json>& hello, const std::string& error) {
        if (!hello) {
          return reply(*context, notRunning(error));
        }
        reply(*context, {{"ok", true},
                         {"helperVersion", texts::kHelperVersion},
                         {"protocolVersion", texts::kProtocolVersion},
                         {"nativeFallback", true},
                         {"safariBridge", true}});
      },
      context->abandonment());
}

// Answers "ok": false even after a good handshake; the script can tell the cases apart by
// directBridgeUnavailable against notRunning.
void safariBridgeSession(const std::shared_ptr<SafariWebExtensionHandler>& handler,
                         const nlohmann::json&, const std::shared_ptr<ExtensionContext>& context) {
  kuvHello(
      handler,
      [context](const std::optional<nlohmann::json>& hello, const std::string& error) {
        if (!hello) {
          nlohmann::json record = notRunning(error);
          record["nativeFallback"] = true;
          return reply(*context, std::move(record));
        }
        reply(*context, {{"ok", false},
                         {"directBridgeUnavailable", true},
                         {"nativeFallback", true},
                         {"helperVersion", texts::kHelperVersion},
                         {"protocolVersion", texts::kProtocolVersion},
                         {"error", texts::kUsesEmbeddedBridge}});
      },
      context->abandonment());
}

void safariLegacyAPI(const std::shared_ptr<SafariWebExtensionHandler>& handler,
                     const nlohmann::json& message,
                     const std::shared_ptr<ExtensionContext>& context) {
  std::string path = stringValue(message, "path").value_or("");
  // Only one slash is removed, and the envelope puts one back: "downloads" and "/downloads" are
  // both relayed as "/downloads".
  if (!path.empty() && path.front() == '/') {
    path.erase(0, 1);
  }
  // Refuses two dots in a row anywhere, so a name such as "a..b" is turned down too.
  if (path.empty() || path.find("..") != std::string::npos) {
    return reply(*context, bridgeFailure(texts::kInvalidBridgePath));
  }
  std::string method = stringValue(message, "method").value_or("GET");
  // Lets "post" pass as "POST". The unsigned char parameter matters because toupper is undefined
  // for negative values.
  std::transform(method.begin(), method.end(), method.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (method != "GET" && method != "POST") {
    return reply(*context, bridgeFailure(texts::kInvalidBridgeMethod));
  }
  std::string bodyText = stringValue(message, "bodyJSON").value_or("");
  // Has to be worked out before path is moved into the callback below.
  const double timeout = relayTimeoutSeconds(path);

  std::weak_ptr<SafariWebExtensionHandler> weak = handler;
  // A fresh handshake for every relayed call: session tokens are never kept.
  kuvHello(
      handler,
      [weak, context, path = std::move(path), method = std::move(method),
       bodyText = std::move(bodyText),
       timeout](std::optional<nlohmann::json> hello, const std::string& error) {
        if (!hello) {
          return reply(*context, notRunning(error));
        }
        // kuvHello answers only while the handler exists; the relay needs its
        // services.
        const auto alive = weak.lock();
        if (!alive) {
          return;
        }
        std::string relayBody;
        // dump throws when a string is not valid UTF-8, which the script's path or body text could
        // cause. Caught here, it becomes a reply instead of escaping from the callback.
        try {
          const nlohmann::json relay = {{"sessionToken", hello->at("sessionToken")},
                                        {"path", "/" + path},
                                        {"method", method},
                                        {"bodyJSON", bodyText}};
          relayBody = relay.dump();
        } catch (const nlohmann::json::exception&) {
          return reply(*context, bridgeFailure(texts::kCouldNotEncode));
        }
        // The relay's answer always reaches the script, whatever became of the
        // handler meanwhile.
        kuvRequest(
            *alive, "v1/legacy-api", "POST", std::move(relayBody), timeout,
            [context](const BridgeResult& result) { reply(*context, relayReply(result)); },
            context->abandonment());
      },
      context->abandonment());
}

}  // namespace kuv::extension
