#pragma once

#include <nlohmann/json.hpp>

#include "native-host/bridge_client.hpp"
#include "native-host/host_envelope.hpp"
#include "native-host/host_settings.hpp"
#include "native-host/launch_readiness.hpp"
#include "native-host/runtime_trace.hpp"

namespace kuv::host {

// Everything a message handler may use; made once in main.
struct HostContext {
  const HostSettings& settings;
  BridgeClient& bridge;
  RuntimeTrace& trace;
  LaunchReadiness& readiness;
};

// Each returns the one reply for its message; the loop writes it.
[[nodiscard]] nlohmann::json handleWake(HostContext& context, const HostEnvelope& envelope);
[[nodiscard]] nlohmann::json handleBridgeSession(HostContext& context,
                                                 const HostEnvelope& envelope);
[[nodiscard]] nlohmann::json handleLegacyApi(HostContext& context, const HostEnvelope& envelope);
[[nodiscard]] nlohmann::json handleHello(HostContext& context, const HostEnvelope& envelope);
[[nodiscard]] nlohmann::json handlePreparedJob(HostContext& context, const HostEnvelope& envelope);
[[nodiscard]] nlohmann::json handleResolveMedia(HostContext& context, const HostEnvelope& envelope);

}  // namespace kuv::host
