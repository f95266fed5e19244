#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kuv::host {

// The prepared download job "kuv-prepared-job-v1". The host does not interpret
// it: strict decoding is its whole validation, and encoding forwards it to the
// desktop application normalised (unknown and null optional members dropped).

struct PreparedCookieEnvelope {
  std::string name;
  std::string value;
  std::string domain;
  std::string path;
  bool secure = false;
  bool httpOnly = false;
  std::optional<double> expirationDate;
};

struct PreparedSourceEnvelope {
  std::string url;
  std::map<std::string, std::string> headers;
  std::vector<PreparedCookieEnvelope> cookies;
  std::string contentType;
  std::int64_t expectedBytes = 0;
  std::string role;
};

struct PreparedJobEnvelope {
  std::string protocolVersion;
  std::string extensionVersion;
  std::string appVersion;
  std::string sessionToken;
  std::string requestId;
  std::string kind;
  std::string pageURL;
  std::string canonicalURL;
  std::string title;
  std::string filename;
  std::optional<std::string> thumbnailURL;
  std::optional<std::string> qualityLabel;
  std::optional<std::int64_t> qualityHeight;
  std::optional<std::string> container;
  std::optional<std::string> audioFormat;
  std::optional<std::int64_t> audioBitrate;
  std::vector<PreparedSourceEnvelope> sources;
  std::optional<std::string> userAgent;
  std::optional<std::string> referer;
  std::optional<std::map<std::string, std::string>> metadata;
};

// Strict decoding: a required member missing, null or of another JSON type, or
// an optional member present with another type, fails the whole job. Integers
// must be integral JSON numbers within signed 64 bits; 1 is not a boolean and
// true is not an integer.
[[nodiscard]] std::optional<PreparedJobEnvelope> decodePreparedJob(const nlohmann::json& value);

// The job as a JSON object: every required member, optional members only when
// present.
[[nodiscard]] nlohmann::json preparedJobJson(const PreparedJobEnvelope& job);

// The job as compact UTF-8 JSON text, the request body for the desktop
// application; nothing only if serialisation fails.
[[nodiscard]] std::optional<std::string> encodePreparedJob(const PreparedJobEnvelope& job);

}  // namespace kuv::host
