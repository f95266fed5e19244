#include "native-host/host_envelope.hpp"

#include <nlohmann/json.hpp>

namespace kuv::host {
namespace {

using nlohmann::json;

// Absent when missing or null; false when present with another JSON type.
template <typename T>
bool readMember(const json& object, const char* key, std::optional<T>& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    return true;
  }
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) {
      return false;
    }
  } else {
    if (!it->is_string()) {
      return false;
    }
  }
  out = it->get<T>();
  return true;
}

}  // namespace

std::optional<HostEnvelope> decodeHostEnvelope(std::string_view body) {
  const json parsed = json::parse(body.begin(), body.end(), nullptr, false);
  if (!parsed.is_object()) {
    return std::nullopt;
  }
  HostEnvelope envelope;
  const bool ok = readMember(parsed, "type", envelope.type) &&
                  readMember(parsed, "action", envelope.action) &&
                  readMember(parsed, "extensionVersion", envelope.extensionVersion) &&
                  readMember(parsed, "protocolVersion", envelope.protocolVersion);
  if (!ok) {
    return std::nullopt;
  }
  if (const auto job = parsed.find("job"); job != parsed.end() && !job->is_null()) {
    envelope.job = decodePreparedJob(*job);
    if (!envelope.job) {
      return std::nullopt;
    }
  }
  if (!readMember(parsed, "path", envelope.path) ||
      !readMember(parsed, "method", envelope.method) ||
      !readMember(parsed, "bodyJSON", envelope.bodyJSON) ||
      !readMember(parsed, "allowLaunch", envelope.allowLaunch) ||
      !readMember(parsed, "forceInternal", envelope.forceInternal) ||
      !readMember(parsed, "requestId", envelope.requestId)) {
    return std::nullopt;
  }
  return envelope;
}

}  // namespace kuv::host
