#include "native-host/dispatch.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "native-host/option_state.hpp"
#include "native-host/replies.hpp"
#include "native-host/reply_texts.hpp"

namespace kuv::host {
namespace {

struct KindByValue {
  std::string_view value;
  MessageKind kind;
};

constexpr std::array kActions = {
    KindByValue{"option-state-v20", MessageKind::optionState},
    KindByValue{"wake", MessageKind::wake},
    KindByValue{"bridge-session", MessageKind::bridgeSession},
    KindByValue{"legacy-api", MessageKind::legacyApi},
};

constexpr std::array kTypes = {
    KindByValue{"hello", MessageKind::hello},
    KindByValue{"prepared-job", MessageKind::preparedJob},
    KindByValue{"resolve-media", MessageKind::resolveMedia},
};

template <std::size_t N>
std::optional<MessageKind> lookUp(const std::optional<std::string>& key,
                                  const std::array<KindByValue, N>& table) {
  if (!key) {
    return std::nullopt;
  }
  for (const auto& entry : table) {
    if (*key == entry.value) {
      return entry.kind;
    }
  }
  return std::nullopt;
}

}  // namespace

MessageKind messageKind(const HostEnvelope& envelope) {
  if (const auto kind = lookUp(envelope.action, kActions)) {
    return *kind;
  }
  if (const auto kind = lookUp(envelope.type, kTypes)) {
    return *kind;
  }
  return MessageKind::unknown;
}

nlohmann::json handleOptionState(const HostContext& context,
                                 platform::ModifierKeySource& modifierKeys) {
  return optionStateReply(context.settings, optionPressed(modifierKeys.currentFlags()));
}

nlohmann::json dispatchMessage(HostContext& context, platform::ModifierKeySource& modifierKeys,
                               const HostEnvelope& envelope) {
  switch (messageKind(envelope)) {
    case MessageKind::optionState:
      return handleOptionState(context, modifierKeys);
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
    case MessageKind::unknown:
      break;
  }
  return plainErrorReply(context.settings, texts::kUnknownMessage);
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
