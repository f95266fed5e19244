#pragma once

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/user_folders.hpp"
#include "safari-extension/extension_context.hpp"

// Archives that the extension's scripts send in base64 chunks: begin, chunks
// in order, finish (size check, then into Downloads), or abort. Between
// messages a transfer is only its staging file, so any process can serve any
// message of a transfer.
namespace kuv::extension {

// The transfers of one connection whose lock another process held for a
// message's whole patience, and when that message gave up. A message of such
// a transfer that comes within one patience after that (one queued behind
// the busy answer) takes the lock only when it is free at once and otherwise
// answers "busy" without waiting, so that a stuck holder costs the
// connection one patience instead of one for every message queued behind it
// (and for every transfer's message behind those).
class BusyTransfers {
 public:
  using Clock = std::chrono::steady_clock;
  void busy(const std::string& name, Clock::time_point at);
  void free(const std::string& name);
  // Whether a message of the transfer at `now` waits for its lock.
  [[nodiscard]] bool waits(const std::string& name, Clock::time_point now) const;

 private:
  std::map<std::string, Clock::time_point> gaveUp_;
};

// The message's "transferId" with only letters, numbers (any script), "-"
// and "_" kept, at most 96 characters; nothing when none is left.
[[nodiscard]] std::optional<std::string> zipTransferID(const nlohmann::json& message);

// The private staging folder, created when missing.
[[nodiscard]] platform::PrivateDirectoryResult zipTempDirectory();

// Each answers the request before it returns.
void beginZip(const nlohmann::json& message, ExtensionContext& context);
void appendZipChunk(const nlohmann::json& message, ExtensionContext& context);
void finishZip(const nlohmann::json& message, ExtensionContext& context);
void abortZip(const nlohmann::json& message, ExtensionContext& context);

}  // namespace kuv::extension
