#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "native-host/host_settings.hpp"

namespace kuv::host {

// The reply shapes every handler of kuv-native-host builds on.

// "ok" false, "helperVersion", "error"; nothing else.
[[nodiscard]] nlohmann::json plainErrorReply(const HostSettings& settings, std::string_view error);

// The one reply without "helperVersion": for bodies that do not decode.
[[nodiscard]] nlohmann::json undecodableReply();

// Flags a state reply may carry; each one present is written as true, except
// nativeFallback, which is written with the value given.
struct StateFlags {
  bool notRunning = false;
  bool launchDisabled = false;
  bool directBridgeUnavailable = false;
  std::optional<bool> nativeFallback;
};

// "ok", the named flags, "helperVersion", "protocolVersion" and "error".
[[nodiscard]] nlohmann::json stateReply(const HostSettings& settings, bool ok,
                                        const StateFlags& flags, std::string_view error);

// The successful bridge-session reply: "bridgeToken" instead of "error".
[[nodiscard]] nlohmann::json stateTokenReply(const HostSettings& settings, std::string_view token);

// The bridge's answer as a JSON object (an empty one when the body is not an
// object) with "helperVersion" set to ours, overwriting the bridge's. Callers
// add their own keys afterwards; those replace the bridge's values.
[[nodiscard]] nlohmann::json bridgeBodyReply(const HostSettings& settings, std::string_view body);

// The modifier-key query's answer.
[[nodiscard]] nlohmann::json optionStateReply(const HostSettings& settings, bool optionPressed);

}  // namespace kuv::host
