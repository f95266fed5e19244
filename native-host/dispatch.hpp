#pragma once

#include <nlohmann/json.hpp>

#include "native-host/host_envelope.hpp"
#include "native-host/host_settings.hpp"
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

// Kinds whose handlers talk to the desktop application: they need the HTTP
// client, the trace and the launcher, which only kuv-native-host-bridge loads.
[[nodiscard]] constexpr bool needsDesktopBridge(MessageKind kind) {
  return kind != MessageKind::optionState && kind != MessageKind::unknown;
}

// The modifier-key query ("option-state-v20").
[[nodiscard]] nlohmann::json handleOptionState(const HostSettings& settings,
                                               platform::ModifierKeySource& modifierKeys);

// The reply to a message of a kind that needs no desktop bridge: the
// modifier-key state, or the unknown-message error.
[[nodiscard]] nlohmann::json replyWithoutBridge(const HostSettings& settings,
                                                platform::ModifierKeySource& modifierKeys,
                                                MessageKind kind);

}  // namespace kuv::host
