/*
 * Turns one raw message body into one JSON reply: the body is decoded, classified by messageKind
 * and passed to the handler for its kind, while the caller is left to write the result.
 */
#include "native-host/bridge_dispatch.hpp"

#include "native-host/replies.hpp"

namespace kuv::host {

nlohmann::json dispatchMessage(HostContext& context, platform::ModifierKeySource& modifierKeys,
                               const HostEnvelope& envelope) {
  const MessageKind kind = messageKind(envelope);
  switch (kind) {
    case MessageKind::wake:
      return handleWake(context, envelope);
    case MessageKind::bridgeSession:
      return handleBridgeSession(context, envelope);
    case MessageKind::legacyApi:
      return handleLegacyApi(context, envelope);
    case MessageKind::hello:
      return handleHello(context, envelope);
    case MessageKind::preparedJob:
      return handlePreparedJob(context, envelope);
    case MessageKind::resolveMedia:
      return handleResolveMedia(context, envelope);
    // Both kinds leave the switch for replyWithoutBridge, which tells them apart again by the kind
    // it is given, so neither touches the bridge, the trace or the launcher held in the context.
    case MessageKind::optionState:
    case MessageKind::unknown:
      break;
  }
  return replyWithoutBridge(context.settings, modifierKeys, kind);
}

nlohmann::json replyToMessage(HostContext& context, platform::ModifierKeySource& modifierKeys,
                              std::string_view body) {
  const auto envelope = decodeHostEnvelope(body);
  if (!envelope) {
    return undecodableReply();
  }
  return dispatchMessage(context, modifierKeys, *envelope);
}

}  // namespace kuv::host
