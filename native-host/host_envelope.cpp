/*
 * Turns the text of one inbound message into a HostEnvelope, or into nothing when a known member
 * or the syntax is wrong. scanJsonObject first checks the whole text and lists its members as
 * views into it; the known keys are then picked out and converted to their types. Members with
 * other keys are checked for syntax but never converted.
 */
#include "native-host/host_envelope.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "native-host/json_scan.hpp"

namespace kuv::host {
namespace {

// Absent when null; false when the value has another JSON type. The value
// text has already been checked by the scanner.
bool readText(std::string_view value, std::optional<std::string>& out) {
  // Compares raw JSON text: a quoted "null" still has its quotes here and is read as a string.
  if (value == "null") {
    return true;
  }
  out = jsonStringValue(value);
  return out.has_value();
}

bool readBoolean(std::string_view value, std::optional<bool>& out) {
  if (value == "null") {
    return true;
  }
  if (value == "true" || value == "false") {
    out = value == "true";
    return true;
  }
  return false;
}

bool readJob(std::string_view value, std::optional<PreparedJobEnvelope>& out) {
  if (value == "null") {
    return true;
  }
  // The last argument turns exceptions off, so a failed parse yields a discarded value instead of
  // a throw.
  out = decodePreparedJob(nlohmann::json::parse(value.begin(), value.end(), nullptr, false));
  return out.has_value();
}

}  // namespace

std::optional<HostEnvelope> decodeHostEnvelope(std::string_view body) {
  const auto members = scanJsonObject(body);
  if (!members) {
    return std::nullopt;
  }
  // A repeated key counts once, with its last value, as in a parsed object.
  std::array<std::optional<std::string_view>, 11> values;
  // Positions here are the indexes used below; a reordered or inserted key must be matched in the
  // calls that fill the envelope.
  static constexpr std::array<std::string_view, 11> kKeys = {
      "type",   "action",   "extensionVersion", "protocolVersion", "job",      "path",
      "method", "bodyJSON", "allowLaunch",      "forceInternal",   "requestId"};
  for (const auto& member : *members) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (member.key == kKeys[i]) {
        // Types are checked only after this loop, so {"type":5,"type":"hello"} decodes as "hello":
        // the 5 is overwritten unseen.
        values[i] = member.value;
        break;
      }
    }
  }
  HostEnvelope envelope;
  const auto text = [&](std::size_t i, std::optional<std::string>& out) {
    return !values[i] || readText(*values[i], out);
  };
  const auto boolean = [&](std::size_t i, std::optional<bool>& out) {
    return !values[i] || readBoolean(*values[i], out);
  };
  const bool ok = text(0, envelope.type) && text(1, envelope.action) &&
                  text(2, envelope.extensionVersion) && text(3, envelope.protocolVersion) &&
                  (!values[4] || readJob(*values[4], envelope.job)) && text(5, envelope.path) &&
                  text(6, envelope.method) && text(7, envelope.bodyJSON) &&
                  boolean(8, envelope.allowLaunch) && boolean(9, envelope.forceInternal) &&
                  text(10, envelope.requestId);
  if (!ok) {
    return std::nullopt;
  }
  return envelope;
}

}  // namespace kuv::host
