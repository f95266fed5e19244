/*
 * Sorts decoded envelopes into kinds with two fixed tables, and answers the kinds that need no
 * desktop bridge. The tables stay separate because each belongs to its own envelope field. A
 * caller gets the kind from messageKind first and passes it to replyWithoutBridge.
 */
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
  // An absent field and an unlisted value give the same result, so the caller can simply try its
  // next table.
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
  // Reached also when an action is present but unlisted: action "other" with type "hello" is still
  // a hello.
  if (const auto kind = lookUp(envelope.type, kTypes)) {
    return *kind;
  }
  return MessageKind::unknown;
}

nlohmann::json handleOptionState(const HostSettings& settings,
                                 platform::ModifierKeySource& modifierKeys) {
  return optionStateReply(settings, optionPressed(modifierKeys.currentFlags()));
}

nlohmann::json replyWithoutBridge(const HostSettings& settings,
                                  platform::ModifierKeySource& modifierKeys, MessageKind kind) {
  if (kind == MessageKind::optionState) {
    return handleOptionState(settings, modifierKeys);
  }
  // A kind that does need the bridge would end here too, so callers must sort those out
  // beforehand.
  return plainErrorReply(settings, texts::kUnknownMessage);
}

}  // namespace kuv::host
