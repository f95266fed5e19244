#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "native-host/prepared_job.hpp"

namespace kuv::host {

// One inbound host message. Every member is optional: missing and JSON null
// are both absent. Keys the host does not know are ignored.
struct HostEnvelope {
  std::optional<std::string> type;
  std::optional<std::string> action;
  std::optional<std::string> extensionVersion;
  std::optional<std::string> protocolVersion;
  std::optional<PreparedJobEnvelope> job;
  std::optional<std::string> path;
  std::optional<std::string> method;
  std::optional<std::string> bodyJSON;
  std::optional<bool> allowLaunch;
  std::optional<bool> forceInternal;
  std::optional<std::string> requestId;  // for trace lines only, never for replies
};

// Strict: not JSON (invalid UTF-8 included), not an object, a member of another
// JSON type, or a "job" that does not decode, and the message is undecodable.
[[nodiscard]] std::optional<HostEnvelope> decodeHostEnvelope(std::string_view body);

}  // namespace kuv::host
