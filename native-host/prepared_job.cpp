#include "native-host/prepared_job.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace kuv::host {
namespace {

using nlohmann::json;

// Reads typed members of one JSON object. The first failure sticks, so a
// record's decoder reads every field and checks `ok` once at the end.
class MemberReader {
 public:
  explicit MemberReader(const json& object) : object_(object), ok_(object.is_object()) {}

  [[nodiscard]] bool ok() const { return ok_; }

  template <typename T, typename Convert>
  void required(const char* key, T& out, Convert convert) {
    const json* member = find(key);
    if (member == nullptr) {
      ok_ = false;
      return;
    }
    read(*member, out, convert);
  }

  template <typename T, typename Convert>
  void optional(const char* key, std::optional<T>& out, Convert convert) {
    const json* member = find(key);
    if (member == nullptr) {
      return;
    }
    T value{};
    read(*member, value, convert);
    if (ok_) {
      out = std::move(value);
    }
  }

 private:
  // Missing and null are both absent.
  const json* find(const char* key) const {
    if (!ok_) {
      return nullptr;
    }
    const auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) {
      return nullptr;
    }
    return &*it;
  }

  template <typename T, typename Convert>
  void read(const json& member, T& out, Convert convert) {
    if (ok_ && !convert(member, out)) {
      ok_ = false;
    }
  }

  const json& object_;
  bool ok_;
};

bool toText(const json& value, std::string& out) {
  if (!value.is_string()) {
    return false;
  }
  out = value.get<std::string>();
  return true;
}

bool toBoolean(const json& value, bool& out) {
  if (!value.is_boolean()) {
    return false;
  }
  out = value.get<bool>();
  return true;
}

// JSON numbers with an integral value within signed 64 bits. The parser keeps
// integers, unsigned integers and numbers written with a fraction or exponent
// apart: 2^63 arrives unsigned and fails, 5.5 fails, while 5.0 and 1e3 hold
// integral values and count (the browser's JSON makes no difference there).
bool toInteger(const json& value, std::int64_t& out) {
  if (value.is_number_float()) {
    const double d = value.get<double>();
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (!std::isfinite(d) || std::trunc(d) != d || d < -kTwoTo63 || d >= kTwoTo63) {
      return false;
    }
    out = static_cast<std::int64_t>(d);
    return true;
  }
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return false;
    }
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (value.is_number_integer()) {
    out = value.get<std::int64_t>();
    return true;
  }
  return false;
}

bool toNumber(const json& value, double& out) {
  if (!value.is_number()) {
    return false;
  }
  out = value.get<double>();
  return true;
}

bool toTextMap(const json& value, std::map<std::string, std::string>& out) {
  if (!value.is_object()) {
    return false;
  }
  for (const auto& [key, item] : value.items()) {
    if (!item.is_string()) {
      return false;
    }
    out.emplace(key, item.get<std::string>());
  }
  return true;
}

template <typename T, typename Decode>
bool toList(const json& value, std::vector<T>& out, Decode decode) {
  if (!value.is_array()) {
    return false;
  }
  out.reserve(value.size());
  for (const auto& item : value) {
    auto decoded = decode(item);
    if (!decoded) {
      return false;
    }
    out.push_back(std::move(*decoded));
  }
  return true;
}

std::optional<PreparedCookieEnvelope> decodeCookie(const json& value) {
  PreparedCookieEnvelope cookie;
  MemberReader r(value);
  r.required("name", cookie.name, toText);
  r.required("value", cookie.value, toText);
  r.required("domain", cookie.domain, toText);
  r.required("path", cookie.path, toText);
  r.required("secure", cookie.secure, toBoolean);
  r.required("httpOnly", cookie.httpOnly, toBoolean);
  r.optional("expirationDate", cookie.expirationDate, toNumber);
  if (!r.ok()) {
    return std::nullopt;
  }
  return cookie;
}

std::optional<PreparedSourceEnvelope> decodeSource(const json& value) {
  PreparedSourceEnvelope source;
  MemberReader r(value);
  r.required("url", source.url, toText);
  r.required("headers", source.headers, toTextMap);
  r.required("cookies", source.cookies,
             [](const json& v, std::vector<PreparedCookieEnvelope>& out) {
               return toList(v, out, decodeCookie);
             });
  r.required("contentType", source.contentType, toText);
  r.required("expectedBytes", source.expectedBytes, toInteger);
  r.required("role", source.role, toText);
  if (!r.ok()) {
    return std::nullopt;
  }
  return source;
}

template <typename T>
void putOptional(json& object, const char* key, const std::optional<T>& value) {
  if (value) {
    object[key] = *value;
  }
}

// A number member as the client would have written it. The record holds it
// as a double, and a double is written with a fraction ("1767225600.0"), which
// readers of the job that take the member as an integer refuse. So a whole
// number within 64 bits goes out as an integer; any other keeps the
// encoder's shortest round-trip form.
json numberJson(double value) {
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (std::isfinite(value) && std::trunc(value) == value && value >= -kTwoTo63 &&
      value < kTwoTo63) {
    return static_cast<std::int64_t>(value);
  }
  return value;
}

json cookieJson(const PreparedCookieEnvelope& cookie) {
  json out = {{"name", cookie.name}, {"value", cookie.value},   {"domain", cookie.domain},
              {"path", cookie.path}, {"secure", cookie.secure}, {"httpOnly", cookie.httpOnly}};
  if (cookie.expirationDate) {
    out["expirationDate"] = numberJson(*cookie.expirationDate);
  }
  return out;
}

json sourceJson(const PreparedSourceEnvelope& source) {
  json cookies = json::array();
  for (const auto& cookie : source.cookies) {
    cookies.push_back(cookieJson(cookie));
  }
  return {{"url", source.url},
          {"headers", source.headers},
          {"cookies", std::move(cookies)},
          {"contentType", source.contentType},
          {"expectedBytes", source.expectedBytes},
          {"role", source.role}};
}

}  // namespace

std::optional<PreparedJobEnvelope> decodePreparedJob(const json& value) {
  PreparedJobEnvelope job;
  MemberReader r(value);
  r.required("protocolVersion", job.protocolVersion, toText);
  r.required("extensionVersion", job.extensionVersion, toText);
  r.required("appVersion", job.appVersion, toText);
  r.required("sessionToken", job.sessionToken, toText);
  r.required("requestId", job.requestId, toText);
  r.required("kind", job.kind, toText);
  r.required("pageURL", job.pageURL, toText);
  r.required("canonicalURL", job.canonicalURL, toText);
  r.required("title", job.title, toText);
  r.required("filename", job.filename, toText);
  r.optional("thumbnailURL", job.thumbnailURL, toText);
  r.optional("qualityLabel", job.qualityLabel, toText);
  r.optional("qualityHeight", job.qualityHeight, toInteger);
  r.optional("container", job.container, toText);
  r.optional("audioFormat", job.audioFormat, toText);
  r.optional("audioBitrate", job.audioBitrate, toInteger);
  r.required("sources", job.sources, [](const json& v, std::vector<PreparedSourceEnvelope>& out) {
    return toList(v, out, decodeSource);
  });
  r.optional("userAgent", job.userAgent, toText);
  r.optional("referer", job.referer, toText);
  r.optional("metadata", job.metadata, toTextMap);
  if (!r.ok()) {
    return std::nullopt;
  }
  return job;
}

json preparedJobJson(const PreparedJobEnvelope& job) {
  json out = {{"protocolVersion", job.protocolVersion},
              {"extensionVersion", job.extensionVersion},
              {"appVersion", job.appVersion},
              {"sessionToken", job.sessionToken},
              {"requestId", job.requestId},
              {"kind", job.kind},
              {"pageURL", job.pageURL},
              {"canonicalURL", job.canonicalURL},
              {"title", job.title},
              {"filename", job.filename}};
  putOptional(out, "thumbnailURL", job.thumbnailURL);
  putOptional(out, "qualityLabel", job.qualityLabel);
  putOptional(out, "qualityHeight", job.qualityHeight);
  putOptional(out, "container", job.container);
  putOptional(out, "audioFormat", job.audioFormat);
  putOptional(out, "audioBitrate", job.audioBitrate);
  json sources = json::array();
  for (const auto& source : job.sources) {
    sources.push_back(sourceJson(source));
  }
  out["sources"] = std::move(sources);
  putOptional(out, "userAgent", job.userAgent);
  putOptional(out, "referer", job.referer);
  putOptional(out, "metadata", job.metadata);
  return out;
}

std::optional<std::string> encodePreparedJob(const PreparedJobEnvelope& job) {
  // JSON has no infinity or NaN; a record holding one (only a job built in
  // code can) cannot be written faithfully, so it is not written at all.
  for (const auto& source : job.sources) {
    for (const auto& cookie : source.cookies) {
      if (cookie.expirationDate && !std::isfinite(*cookie.expirationDate)) {
        return std::nullopt;
      }
    }
  }
  const json value = preparedJobJson(job);
  // Texts come from a strict UTF-8 parse, so this cannot meet invalid bytes;
  // a throwing dump would still be caught rather than leave the module.
  try {
    return value.dump();
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

}  // namespace kuv::host
