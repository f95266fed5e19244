#pragma once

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
