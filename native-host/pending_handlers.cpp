// Handlers whose work is not built yet. Each answers that the desktop
// application's service is not responding, which is true of this host until
// the handler exists; none pretends to succeed. A handler leaves this file when
// its real implementation lands.
#include "native-host/handlers.hpp"
#include "native-host/replies.hpp"
#include "native-host/reply_texts.hpp"

namespace kuv::host {
namespace {

nlohmann::json notBuiltYet(const HostContext& context) {
  return plainErrorReply(context.settings, texts::kServiceNotResponding);
}

}  // namespace

nlohmann::json handleWake(HostContext& context, const HostEnvelope& /*envelope*/) {
  return notBuiltYet(context);
}

nlohmann::json handleBridgeSession(HostContext& context, const HostEnvelope& /*envelope*/) {
  return notBuiltYet(context);
}

nlohmann::json handleLegacyApi(HostContext& context, const HostEnvelope& /*envelope*/) {
  return notBuiltYet(context);
}

nlohmann::json handleHello(HostContext& context, const HostEnvelope& /*envelope*/) {
  return notBuiltYet(context);
}

nlohmann::json handlePreparedJob(HostContext& context, const HostEnvelope& /*envelope*/) {
  return notBuiltYet(context);
}

nlohmann::json handleResolveMedia(HostContext& context, const HostEnvelope& /*envelope*/) {
  return notBuiltYet(context);
}

}  // namespace kuv::host
