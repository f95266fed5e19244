// The version handshake ("hello") and the two job messages ("prepared-job",
// "resolve-media"): each makes one call to the desktop application's public
// service and hands its JSON answer back to the extension. None of them
// launches the application or waits for it; "wake" does that.
#include <string>

#include "native-host/handlers.hpp"
#include "native-host/prepared_job.hpp"
#include "native-host/replies.hpp"
#include "native-host/reply_texts.hpp"

namespace kuv::host {
namespace {

// An absent version never matches, not even an empty hostVersion.
bool sameRelease(const HostSettings& settings, const HostEnvelope& envelope) {
  return envelope.extensionVersion.has_value() &&
         *envelope.extensionVersion == settings.hostVersion;
}

struct JobCall {
  const char* path;
  double timeout;
  std::string_view noAnswer;
};

nlohmann::json handleJob(HostContext& context, const HostEnvelope& envelope, const JobCall& call) {
  const HostSettings& settings = context.settings;
  if (!sameRelease(settings, envelope) || !envelope.job.has_value()) {
    return plainErrorReply(settings, texts::kInvalidPreparedJob);
  }
  const auto body = encodePreparedJob(*envelope.job);
  if (!body.has_value()) return plainErrorReply(settings, texts::kInvalidPreparedJob);

  const auto answer = context.bridge.request(BridgeRoute::publicService, call.path, std::nullopt,
                                             *body, call.timeout);
  if (!answer.has_value()) return plainErrorReply(settings, call.noAnswer);
  // Any status is relayed; the service's own "ok" is all the extension gets.
  nlohmann::json reply = bridgeBodyReply(settings, answer->body);
  reply["httpStatus"] = answer->status;
  return reply;
}

}  // namespace

nlohmann::json handleHello(HostContext& context, const HostEnvelope& envelope) {
  const HostSettings& settings = context.settings;
  if (!sameRelease(settings, envelope)) {
    return plainErrorReply(settings, texts::kVersionsMustMatch);
  }
  const auto answer = context.bridge.request(BridgeRoute::publicService, "v1/hello");
  if (!answer.has_value() || answer->status != 200) {
    return plainErrorReply(settings, texts::kOpenKuvToDownload);
  }
  return bridgeBodyReply(settings, answer->body);
}

nlohmann::json handlePreparedJob(HostContext& context, const HostEnvelope& envelope) {
  return handleJob(context, envelope, {"v1/prepared-job", 5.0, texts::kOpenKuvToDownload});
}

nlohmann::json handleResolveMedia(HostContext& context, const HostEnvelope& envelope) {
  return handleJob(context, envelope, {"v1/resolve-media", 30.0, texts::kPrepareTimedOut});
}

}  // namespace kuv::host
