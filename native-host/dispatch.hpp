#pragma once

#include <nlohmann/json.hpp>

#include "native-host/handlers.hpp"
#include "native-host/host_envelope.hpp"
#include "platform/modifier_keys.hpp"

namespace kuv::host {

enum class MessageKind {
  optionState,
  wake,
  bridgeSession,
  legacyApi,
  hello,
  preparedJob,
  resolveMedia,
  unknown,
};

// "action" is tested before "type"; values compare exactly; the first match wins.
[[nodiscard]] MessageKind messageKind(const HostEnvelope& envelope);

// The modifier-key query ("option-state-v20").
[[nodiscard]] nlohmann::json handleOptionState(const HostContext& context,
                                               platform::ModifierKeySource& modifierKeys);

// The one reply for a decoded message.
[[nodiscard]] nlohmann::json dispatchMessage(HostContext& context,
                                             platform::ModifierKeySource& modifierKeys,
                                             const HostEnvelope& envelope);

// The one reply for a raw message body: the undecodable reply when the body
// does not decode, otherwise whatever its handler answers.
[[nodiscard]] nlohmann::json replyToMessage(HostContext& context,
                                            platform::ModifierKeySource& modifierKeys,
                                            std::string_view body);

}  // namespace kuv::host
