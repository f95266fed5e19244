// "legacy-api": relays one of the extension's bridge calls, preferring the
// private bridge and falling back to the public service.
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <string_view>

#include "native-host/handlers.hpp"
#include "native-host/launch_readiness.hpp"
#include "native-host/replies.hpp"
#include "native-host/reply_texts.hpp"
#include "native-host/runtime_trace.hpp"

namespace kuv::host {
namespace {

// Paths whose relay never starts the desktop application: asking about state
// must not open the application as a side effect.
constexpr std::array<std::string_view, 6> kNoLaunchPaths = {
    "browser-transfer-state", "status",
    "browser-context",        "media-refresh-requests",
    "media-refresh-result",   "cloud-transfer-check",
};

bool isNoLaunchPath(std::string_view path) {
  for (const auto candidate : kNoLaunchPaths) {
    if (candidate == path) {
      return true;
    }
  }
  return false;
}

double relayTimeout(std::string_view path) {
  if (path == "downloads") {
    return 130.0;
  }
  if (path == "media-formats") {
    return 35.0;
  }
  return 8.0;
}

// Full Unicode upper-casing, as the extension's own platform would do it.
std::string upperCased(const std::string& text) {
  icu::UnicodeString value = icu::UnicodeString::fromUTF8(text);
  value.toUpper(icu::Locale::getRoot());
  std::string out;
  value.toUTF8String(out);
  return out;
}

}  // namespace

nlohmann::json handleLegacyApi(HostContext& context, const HostEnvelope& envelope) {
  const HostSettings& settings = context.settings;
  LaunchReadiness& readiness = context.readiness;

  const std::string raw = envelope.path.value_or("");
  context.trace.traceRuntime(envelope.requestId, "NATIVE MESSAGE RECEIVED", "path=" + raw);
  const std::string path = raw.starts_with('/') ? raw.substr(1) : raw;
  if (path.empty() || path.find("..") != std::string::npos) {
    return plainErrorReply(settings, texts::kInvalidBridgePath);
  }

  const bool running = readiness.appProcessReady(0.45);
  bool ready = running;
  if (!running && !isNoLaunchPath(path)) {
    if (!readiness.browserLaunchAllowed()) {
      StateFlags flags;
      flags.launchDisabled = true;
      return stateReply(settings, false, flags, texts::kLaunchDisabled);
    }
    ready = readiness.ensureKUVProcessReady();
  }
  if (!ready) {
    StateFlags flags;
    flags.notRunning = true;
    return stateReply(settings, false, flags, texts::kNotRunning);
  }

  const std::string method = upperCased(envelope.method.value_or("GET"));
  if (method != "GET" && method != "POST") {
    return plainErrorReply(settings, texts::kInvalidBridgeMethod);
  }
  const std::optional<std::string>& body = envelope.bodyJSON;
  const double timeout = relayTimeout(path);

  // The trace says which route answered and, when one did not, why: a bridge
  // that is not running (couldNotConnect) is not one that hangs (timedOut),
  // and neither is a missing credential (notSent).
  const auto traceFailure = [&](std::string_view route, const BridgeResult& failed) {
    context.trace.traceRuntime(envelope.requestId, "BRIDGE ROUTE FAILED",
                               std::string("route=") + std::string(route) +
                                   " failure=" + std::string(failureName(failed.failure())));
  };
  BridgeResult response =
      BridgeResult::failed(platform::HttpFailure::notSent, "The private route was not tried.");
  if (envelope.forceInternal != true) {
    if (const ReadinessCheck check = readiness.expectedKUVReady(0.18); check) {
      response = context.bridge.request(BridgeRoute::privateBridge, path, method, body, timeout);
      if (response) {
        context.trace.traceRuntime(envelope.requestId, "PRIVATE BRIDGE READY", "route=18767");
      } else {
        traceFailure("18767", response);
      }
    } else {
      context.trace.traceRuntime(envelope.requestId, "PRIVATE BRIDGE NOT READY",
                                 "status=" + check.describe());
    }
  }
  if (!response) {
    response = context.bridge.internalLegacyRequest(path, method, body, timeout);
    if (response) {
      context.trace.traceRuntime(envelope.requestId, "PRIVATE BRIDGE READY",
                                 "route=18766-fallback");
    } else {
      traceFailure("18766-fallback", response);
    }
  }
  if (!response) {
    return plainErrorReply(settings, texts::kServiceNotResponding);
  }

  const BridgeResponse& answer = *response;
  nlohmann::json reply = bridgeBodyReply(settings, answer.body);
  reply["httpStatus"] = answer.status;
  if (!reply.contains("ok")) {
    reply["ok"] = answer.status >= 200 && answer.status <= 299;
  }
  return reply;
}

}  // namespace kuv::host
