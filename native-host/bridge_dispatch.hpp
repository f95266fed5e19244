#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "native-host/dispatch.hpp"
#include "native-host/handlers.hpp"
#include "native-host/host_envelope.hpp"
#include "platform/modifier_keys.hpp"

namespace kuv::host {

// The one reply for a decoded message, every kind included.
[[nodiscard]] nlohmann::json dispatchMessage(HostContext& context,
                                             platform::ModifierKeySource& modifierKeys,
                                             const HostEnvelope& envelope);

// The one reply for a raw message body: the undecodable reply when the body
// does not decode, otherwise whatever its handler answers.
[[nodiscard]] nlohmann::json replyToMessage(HostContext& context,
                                            platform::ModifierKeySource& modifierKeys,
                                            std::string_view body);

}  // namespace kuv::host
