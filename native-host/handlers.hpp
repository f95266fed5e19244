#pragma once

#include <nlohmann/json.hpp>

#include "native-host/host_envelope.hpp"
#include "native-host/host_settings.hpp"

namespace kuv::host {

// Everything a message handler may use; made once in main.
struct HostContext {
  const HostSettings& settings;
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
