#include "native-host/bridge_client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "native-host/runtime_trace.hpp"
#include "platform/http_client.hpp"
#include "platform/loopback_listener.hpp"
#include "platform/native_messaging.hpp"
#include "platform/text_files.hpp"
#include "platform/utf8.hpp"

namespace kuv::host {

namespace {

// Credential files are a few dozen bytes; anything far larger is not one and
// is not read into memory.
constexpr std::size_t kMaxCredentialFileBytes = std::size_t{64} * 1024;

constexpr std::uint16_t kPublicServicePort = 18766;
constexpr std::uint16_t kPrivateBridgePort = 18767;

// The file as trimmed UTF-8 text; empty when it cannot be read or is not UTF-8.
std::string readTrimmedText(const std::filesystem::path& path) {
  return platform::readTrimmedTextFile(path, kMaxCredentialFileBytes).value_or("");
}

bool isLowercaseHex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

BridgeResult notSent(std::string why) {
  return BridgeResult::failed(platform::HttpFailure::notSent, std::move(why));
}

}  // namespace

std::string_view failureName(platform::HttpFailure failure) {
  using platform::HttpFailure;
  switch (failure) {
    case HttpFailure::none:
      return "none";
    case HttpFailure::notSent:
      return "notSent";
    case HttpFailure::couldNotConnect:
      return "couldNotConnect";
    case HttpFailure::timedOut:
      return "timedOut";
    case HttpFailure::connectionLost:
      return "connectionLost";
    case HttpFailure::bodyTooLarge:
      return "bodyTooLarge";
    case HttpFailure::bodyNotStored:
      return "bodyNotStored";
    case HttpFailure::connectionNotAllowed:
      return "notAllowed";
  }
  return "unknown";
}

struct BridgeClient::Impl {
  platform::HttpClient http;
};

BridgeClient::BridgeClient(const HostSettings& settings, RuntimeTrace* trace)
    : settings_(settings), trace_(trace), impl_(std::make_unique<Impl>()) {}

BridgeClient::~BridgeClient() = default;

BridgeResult BridgeClient::request(BridgeRoute route, const std::string& path,
                                   const std::optional<std::string>& method,
                                   const std::optional<std::string>& body, double timeout) {
  if (std::isnan(timeout)) timeout = 0.0;
  const bool toPublicService = route == BridgeRoute::publicService;
  platform::HttpRequest http;
  http.url = platform::appendPathComponent(
      toPublicService ? settings_.appBase : settings_.legacyBase, path);
  http.method = method.value_or(body.has_value() ? "POST" : "GET");
  http.body = body;
  // curl's own limit is half a second shorter than the caller's wait, so that
  // a slow answer to a long call ends as curl's time-out while the caller
  // still waits. It is never under 1 s, though: for waits under 1.5 s (the
  // readiness probes) it is the longer of the two, the caller stops waiting
  // first, and the transfer runs on to its own limit with its answer dropped.
  http.timeoutSeconds = std::max(1.0, timeout - 0.5);
  if (body.has_value()) http.headers.emplace_back("Content-Type", "application/json");
  http.headers.emplace_back("User-Agent", "KUV-NativeHost/" + settings_.hostVersion);

  // Without its credential a request is not sent at all: the endpoint would
  // only refuse it.
  if (toPublicService) {
    const std::string capability = kuvNativeBootstrapCapability();
    if (capability.empty()) return notSent("No bootstrap capability in the installed application.");
    http.headers.emplace_back("X-KUV-Bootstrap", capability);
  } else {
    const std::string token = bridgeToken();
    if (token.empty()) return notSent("No bridge token.");
    http.headers.emplace_back("X-KUV-Native-Bridge", token);
  }
  // Another user's listener on the port (the desktop application is down and
  // someone else took it) gets neither the credential nor the call: it is
  // answered as if nothing listened, and the trace says why.
  const std::uint16_t port = toPublicService ? kPublicServicePort : kPrivateBridgePort;
  if (const auto listener = platform::loopbackListener(port, ::geteuid());
      listener.owner != platform::ListenerOwner::thisUser) {
    if (trace_ != nullptr && listener.owner != platform::ListenerOwner::nobody) {
      trace_->traceRuntime(std::nullopt, "BRIDGE LISTENER REFUSED",
                           platform::describeListener(port, listener));
    }
    return BridgeResult::failed(platform::HttpFailure::couldNotConnect,
                                "No listener of this user on the port.");
  }
  return impl_->http.fetch(std::move(http), timeout);
}

BridgeResult BridgeClient::internalLegacyRequest(const std::string& path, const std::string& method,
                                                 const std::optional<std::string>& body,
                                                 double timeout) {
  const auto hello = request(BridgeRoute::publicService, "v1/hello", std::nullopt, std::nullopt,
                             std::min(1.0, timeout));
  if (!hello) return hello;
  if (hello->status != 200) return notSent("The handshake was answered with another status.");
  const nlohmann::json answer = platform::jsonObject(hello->body);
  const auto ok = answer.find("ok");
  const auto protocol = answer.find("protocolVersion");
  const auto session = answer.find("sessionToken");
  if (ok == answer.end() || !ok->is_boolean() || !ok->get<bool>()) {
    return notSent("The handshake was refused.");
  }
  if (protocol == answer.end() || !protocol->is_string() ||
      protocol->get<std::string>() != settings_.requiredProtocol) {
    return notSent("The handshake named another protocol.");
  }
  if (session == answer.end() || !session->is_string() || session->get<std::string>().empty()) {
    return notSent("The handshake gave no session token.");
  }

  const std::string bodyJSON = body && platform::isValidUtf8(*body) ? *body : std::string();
  nlohmann::json wrapper = nlohmann::json::object();
  wrapper["sessionToken"] = session->get<std::string>();
  wrapper["path"] = !path.empty() && path.front() == '/' ? path : "/" + path;
  wrapper["method"] = method;
  wrapper["bodyJSON"] = bodyJSON;
  std::string serialised;
  try {
    serialised = wrapper.dump();  // throws on text that is not UTF-8
  } catch (const nlohmann::json::exception&) {
    return notSent("The relayed call cannot be written as JSON.");
  }
  return request(BridgeRoute::publicService, "v1/legacy-api", std::string("POST"), serialised,
                 timeout);
}

std::string BridgeClient::bridgeToken() const {
  return readTrimmedText(settings_.homeDirectory / "Library/Application Support/KUV/bridge-token");
}

std::string BridgeClient::kuvNativeBootstrapCapability() const {
  const auto app = installedAppPath(settings_.programPath);
  if (!app) return {};
  std::string capability = readTrimmedText(std::filesystem::path(*app) /
                                           "Contents/Resources/kuv-bootstrap-capability.txt");
  return isLowercaseHex64(capability) ? capability : std::string();
}

}  // namespace kuv::host
