#include "native-host/bridge_client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "native-host/framing.hpp"
#include "platform/http_client.hpp"

namespace kuv::host {

namespace {

// Credential files are a few dozen bytes; anything far larger is not one and
// is not read into memory.
constexpr std::size_t kMaxCredentialFileBytes = 64 * 1024;

std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string content;
  std::array<char, 4096> buffer{};
  bool ok = true;
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    content.append(buffer.data(), static_cast<std::size_t>(n));
    if (content.size() > kMaxCredentialFileBytes) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return content;
}

// Length of the UTF-8 sequence at `i`, or 0 when it is not well formed
// (overlong forms, surrogates and values above U+10FFFF included).
std::size_t utf8SequenceLength(std::string_view text, std::size_t i, char32_t& codePoint) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  codePoint = value;
  return length;
}

bool isValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t ignored = 0;
    const std::size_t length = utf8SequenceLength(text, i, ignored);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// Unicode white space and line ends.
bool isWhitespaceOrNewline(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Trims both ends of valid UTF-8 text.
std::string trimmed(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last kept code point
  bool seenContent = false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t length = utf8SequenceLength(text, i, c);
    if (!isWhitespaceOrNewline(c)) {
      if (!seenContent) begin = i;
      seenContent = true;
      end = i + length;
    }
    i += length;
  }
  return seenContent ? std::string(text.substr(begin, end - begin)) : std::string();
}

// The file as trimmed UTF-8 text; empty when it cannot be read or is not UTF-8.
std::string readTrimmedText(const std::filesystem::path& path) {
  const auto content = readSmallFile(path);
  if (!content || !isValidUtf8(*content)) return {};
  return trimmed(*content);
}

bool isLowercaseHex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::optional<BridgeResponse> toBridgeResponse(platform::HttpResult result) {
  if (!result) return std::nullopt;
  return BridgeResponse{result->status, std::move(result->body)};
}

}  // namespace

struct BridgeClient::Impl {
  platform::HttpClient http;
};

BridgeClient::BridgeClient(const HostSettings& settings)
    : settings_(settings), impl_(std::make_unique<Impl>()) {}

BridgeClient::~BridgeClient() = default;

std::optional<BridgeResponse> BridgeClient::request(const std::string& base,
                                                    const std::string& path,
                                                    const std::optional<std::string>& method,
                                                    const std::optional<std::string>& body,
                                                    double timeout) {
  if (std::isnan(timeout)) timeout = 0.0;
  platform::HttpRequest http;
  http.url = platform::appendPathComponent(base, path);
  http.method = method.value_or(body.has_value() ? "POST" : "GET");
  http.body = body;
  // curl's own limit is half a second shorter than the caller's wait, so a
  // slow answer normally ends as a time-out before the caller stops waiting.
  http.timeoutSeconds = std::max(1.0, timeout - 0.5);
  if (body.has_value()) http.headers.emplace_back("Content-Type", "application/json");
  http.headers.emplace_back("User-Agent", "KUV-NativeHost/" + settings_.hostVersion);

  if (base == settings_.appBase) {
    const std::string capability = kuvNativeBootstrapCapability();
    if (capability.empty()) return std::nullopt;
    http.headers.emplace_back("X-KUV-Bootstrap", capability);
  }
  if (base == settings_.legacyBase) {
    const std::string token = bridgeToken();
    if (token.empty()) return std::nullopt;
    http.headers.emplace_back("X-KUV-Native-Bridge", token);
  }
  return toBridgeResponse(impl_->http.fetch(std::move(http), timeout));
}

std::optional<BridgeResponse> BridgeClient::internalLegacyRequest(
    const std::string& path, const std::string& method, const std::optional<std::string>& body,
    double timeout) {
  const auto hello =
      request(settings_.appBase, "v1/hello", std::nullopt, std::nullopt, std::min(1.0, timeout));
  if (!hello || hello->status != 200) return std::nullopt;
  const nlohmann::json answer = jsonObject(hello->body);
  const auto ok = answer.find("ok");
  const auto protocol = answer.find("protocolVersion");
  const auto session = answer.find("sessionToken");
  if (ok == answer.end() || !ok->is_boolean() || !ok->get<bool>()) return std::nullopt;
  if (protocol == answer.end() || !protocol->is_string() ||
      protocol->get<std::string>() != settings_.requiredProtocol) {
    return std::nullopt;
  }
  if (session == answer.end() || !session->is_string() || session->get<std::string>().empty()) {
    return std::nullopt;
  }

  const std::string bodyJSON = body && isValidUtf8(*body) ? *body : std::string();
  nlohmann::json wrapper = nlohmann::json::object();
  wrapper["sessionToken"] = session->get<std::string>();
  wrapper["path"] = !path.empty() && path.front() == '/' ? path : "/" + path;
  wrapper["method"] = method;
  wrapper["bodyJSON"] = bodyJSON;
  std::string serialised;
  try {
    serialised = wrapper.dump();  // throws on text that is not UTF-8
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return request(settings_.appBase, "v1/legacy-api", std::string("POST"), serialised, timeout);
}

std::string BridgeClient::bridgeToken() const {
  return readTrimmedText(settings_.homeDirectory / "Library/Application Support/KUV/bridge-token");
}

std::string BridgeClient::kuvNativeBootstrapCapability() const {
  const auto app = installedAppPath(settings_.programPath);
  if (!app) return {};
  std::string capability = readTrimmedText(std::filesystem::path(*app) /
                                           "Contents/Resources/kuv-bootstrap-capability.txt");
  return isLowercaseHex64(capability) ? capability : std::string();
}

}  // namespace kuv::host
