/*
 * Builds the JSON replies that the message handlers return, each a fresh object made from the host
 * settings and the arguments, with no state kept between calls. Texts are copied into the object,
 * so a reply may outlive the views passed in.
 */
#include "native-host/replies.hpp"

#include "native-host/reply_texts.hpp"
#include "platform/native_messaging.hpp"

namespace kuv::host {

nlohmann::json plainErrorReply(const HostSettings& settings, std::string_view error) {
  return {{"ok", false}, {"helperVersion", settings.hostVersion}, {"error", error}};
}

nlohmann::json undecodableReply() {
  return {{"ok", false}, {"error", texts::kInvalidMessage}};
}

nlohmann::json stateReply(const HostSettings& settings, bool ok, const StateFlags& flags,
                          std::string_view error) {
  // Both brace pairs matter: {"ok", ok} alone would become a two-element array, and the keyed
  // writes below would throw.
  nlohmann::json reply = {{"ok", ok}};
  if (flags.notRunning) {
    reply["notRunning"] = true;
  }
  if (flags.launchDisabled) {
    reply["launchDisabled"] = true;
  }
  if (flags.directBridgeUnavailable) {
    reply["directBridgeUnavailable"] = true;
  }
  // Tests presence, not truth: a held false is still sent as false, while an unset value leaves
  // the key out.
  if (flags.nativeFallback) {
    reply["nativeFallback"] = *flags.nativeFallback;
  }
  reply["helperVersion"] = settings.hostVersion;
  reply["protocolVersion"] = settings.requiredProtocol;
  reply["error"] = error;
  return reply;
}

nlohmann::json stateTokenReply(const HostSettings& settings, std::string_view token) {
  return {{"ok", true},
          {"helperVersion", settings.hostVersion},
          {"protocolVersion", settings.requiredProtocol},
          {"bridgeToken", token}};
}

nlohmann::json bridgeBodyReply(const HostSettings& settings, std::string_view body) {
  // A body of "[1]" yields only "helperVersion", so handleLegacyApi then derives "ok" from the
  // HTTP status.
  nlohmann::json reply = platform::jsonObject(body);
  reply["helperVersion"] = settings.hostVersion;
  return reply;
}

nlohmann::json optionStateReply(const HostSettings& settings, bool optionPressed) {
  return {{"ok", true}, {"optionPressed", optionPressed}, {"helperVersion", settings.hostVersion}};
}

}  // namespace kuv::host
