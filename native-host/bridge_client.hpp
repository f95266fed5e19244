#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "native-host/host_settings.hpp"
#include "platform/http_client.hpp"

namespace kuv::host {

class RuntimeTrace;

// An HTTP status and the body bytes (empty when the response had none).
using BridgeResponse = platform::HttpResponse;

// A response, or why none came: not sent (a missing credential, a refused
// handshake), could not connect, no answer in time, connection lost.
using BridgeResult = platform::HttpResult;

// A failure kind as the trace writes it ("timedOut", "couldNotConnect", ...).
[[nodiscard]] std::string_view failureName(platform::HttpFailure failure);

// Which of the desktop application's two endpoints a request goes to. The
// route decides both the base URL and the credential sent along, so no
// request can reach one endpoint with the other's credential.
enum class BridgeRoute {
  publicService,  // appBase (127.0.0.1:18766), with the bootstrap capability
  privateBridge,  // legacyBase (127.0.0.1:18767), with the bridge token
};

// Blocking client of the desktop application's bridge service. Credentials are
// read afresh for every request; nothing is cached between requests.
class BridgeClient {
 public:
  // `trace`, when given, gets a line for every listener refused as another
  // user's.
  explicit BridgeClient(const HostSettings& settings, RuntimeTrace* trace = nullptr);
  ~BridgeClient();
  BridgeClient(const BridgeClient&) = delete;
  BridgeClient& operator=(const BridgeClient&) = delete;

  // `request`: one call on the given route, waiting at most `timeout` seconds.
  // No response when the credential is missing (nothing is sent), nothing
  // answers, or no answer comes in time; the result says which.
  [[nodiscard]] BridgeResult request(BridgeRoute route, const std::string& path,
                                     const std::optional<std::string>& method = std::nullopt,
                                     const std::optional<std::string>& body = std::nullopt,
                                     double timeout = 4.0);

  // `internalLegacyRequest`: a bridge call relayed through the public
  // service's "v1/legacy-api", with a session token from a fresh handshake
  // whose answer must be OK for this protocol. A refused handshake is
  // "not sent"; a handshake without an answer keeps its own failure.
  [[nodiscard]] BridgeResult internalLegacyRequest(const std::string& path,
                                                   const std::string& method,
                                                   const std::optional<std::string>& body,
                                                   double timeout);

  // `bridgeToken`: the private bridge's credential, from the file the
  // desktop application writes under the user's home; empty when unreadable.
  [[nodiscard]] std::string bridgeToken() const;
  // `kuvNativeBootstrapCapability`: the public service's credential, from the
  // installed bundle; empty unless it is exactly 64 lower-case hex digits.
  [[nodiscard]] std::string kuvNativeBootstrapCapability() const;

 private:
  struct Impl;
  const HostSettings& settings_;
  RuntimeTrace* trace_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kuv::host
