#pragma once

#include <memory>
#include <optional>
#include <string>

#include "native-host/host_settings.hpp"

namespace kuv::host {

// An HTTP status and the body bytes (empty when the response had none).
struct BridgeResponse {
  long status = 0;
  std::string body;
};

// Blocking client of the desktop application's bridge service. Credentials are
// read afresh for every request; nothing is cached between requests.
class BridgeClient {
 public:
  explicit BridgeClient(const HostSettings& settings);
  ~BridgeClient();
  BridgeClient(const BridgeClient&) = delete;
  BridgeClient& operator=(const BridgeClient&) = delete;

  // Absent: not sent (missing credential), no HTTP response, or none in time.
  [[nodiscard]] std::optional<BridgeResponse> request(
      const std::string& base, const std::string& path,
      const std::optional<std::string>& method = std::nullopt,
      const std::optional<std::string>& body = std::nullopt, double timeout = 4.0);

  [[nodiscard]] std::optional<BridgeResponse> internalLegacyRequest(
      const std::string& path, const std::string& method, const std::optional<std::string>& body,
      double timeout);

  [[nodiscard]] std::string bridgeToken() const;
  [[nodiscard]] std::string kuvNativeBootstrapCapability() const;

 private:
  struct Impl;
  const HostSettings& settings_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kuv::host
