// "wake" and "bridge-session": make sure the desktop application is up and
// tell the extension how to reach it.
#include "native-host/handlers.hpp"
#include "native-host/launch_readiness.hpp"
#include "native-host/replies.hpp"
#include "native-host/reply_texts.hpp"
#include "native-host/runtime_trace.hpp"

namespace kuv::host {
namespace {

StateFlags fallback(bool value) {
  StateFlags flags;
  flags.nativeFallback = value;
  return flags;
}

StateFlags launchDisabled() {
  StateFlags flags;
  flags.launchDisabled = true;
  return flags;
}

StateFlags notRunning() {
  StateFlags flags;
  flags.notRunning = true;
  return flags;
}

// Used only once the application process is known to be up, which is why, unlike notRunning() and
// launchDisabled(), it also turns nativeFallback on.
StateFlags directUnavailable() {
  StateFlags flags;
  flags.directBridgeUnavailable = true;
  flags.nativeFallback = true;
  return flags;
}

}  // namespace

// Reports success whenever the application process is up, even if its bridge is not ready.
// Otherwise it launches only if browserLaunchAllowed() agrees; the envelope's allowLaunch plays no
// part here.
nlohmann::json handleWake(HostContext& context, const HostEnvelope& envelope) {
  const HostSettings& settings = context.settings;
  LaunchReadiness& readiness = context.readiness;
  context.trace.traceRuntime(envelope.requestId, "NATIVE MESSAGING WAKE", "host-received");

  if (readiness.appProcessReady(0.8)) {
    if (!readiness.expectedKUVReady(0.25)) {
      // The extension keeps using the host either way; a repaired bridge only
      // helps its later "bridge-session".
      (void)readiness.repairRunningKUVBridge();
    }
    return stateReply(settings, true, fallback(true), "");
  }
  if (readiness.browserLaunchAllowed()) {
    // One result drives the whole reply: false gives a failed reply with nativeFallback off and
    // kStartedNotReady, true gives success with an empty text.
    const bool ready = readiness.ensureKUVProcessReady();
    if (ready) {
      (void)readiness.repairRunningKUVBridge();
    }
    return stateReply(settings, ready, fallback(ready), ready ? "" : texts::kStartedNotReady);
  }
  return stateReply(settings, false, launchDisabled(), texts::kLaunchDisabled);
}

// Works through gates in order (process up, bridge ready, token present), and the first that fails
// decides the flags and text of the reply. Unlike handleWake(), it treats an unready bridge as a
// failure.
nlohmann::json handleBridgeSession(HostContext& context, const HostEnvelope& envelope) {
  const HostSettings& settings = context.settings;
  LaunchReadiness& readiness = context.readiness;
  context.trace.traceRuntime(envelope.requestId, "NATIVE MESSAGING WAKE", "bridge-session");

  if (!readiness.appProcessReady(0.35)) {
    // Anything but true ends here, before launch permission is even looked at.
    if (envelope.allowLaunch != true) {
      return stateReply(settings, false, notRunning(), texts::kNotRunning);
    }
    if (!readiness.browserLaunchAllowed()) {
      return stateReply(settings, false, launchDisabled(), texts::kLaunchDisabled);
    }
    if (!readiness.ensureKUVProcessReady()) {
      return stateReply(settings, false, StateFlags{}, texts::kStartedNotReady);
    }
  }
  // Reached both when the application was already up and when it was just launched; a running
  // process does not yet mean a ready bridge.
  if (!readiness.expectedKUVReady(0.18)) {
    return stateReply(settings, false, directUnavailable(), texts::kDirectBridgeUnavailable);
  }
  const std::string token = context.bridge.bridgeToken();
  // Same flags as for an unready bridge; only the text tells the two apart.
  if (token.empty()) {
    return stateReply(settings, false, directUnavailable(), texts::kDirectTokenNotReady);
  }
  // The token itself goes only into the reply, never into the trace.
  context.trace.traceRuntime(envelope.requestId, "CAPABILITY/TOKEN RECEIVED", "token=true");
  return stateTokenReply(settings, token);
}

}  // namespace kuv::host
