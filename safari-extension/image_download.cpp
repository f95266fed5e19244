#include "safari-extension/image_download.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <utility>

#include "platform/address_space.hpp"
#include "platform/browser_url.hpp"
#include "platform/file_descriptor.hpp"
#include "platform/free_space.hpp"
#include "platform/utf8.hpp"
#include "safari-extension/downloads_placement.hpp"
#include "safari-extension/extension_texts.hpp"
#include "safari-extension/message_values.hpp"
#include "safari-extension/safari_web_extension_handler.hpp"
#include "safari-extension/zip_transfer.hpp"

namespace kuv::extension {
namespace {

constexpr double kImageTimeoutSeconds = 60.0;
// Below this rate for the whole time-out a server only keeps the host busy:
// one byte now and then would otherwise hold it (and every message queued
// behind it) for as long as the server likes.
constexpr long kLowestBytesPerSecond = 1024;
constexpr std::string_view kAccept =
    "image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8";

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// An absolute http or https URL with a host, in any letter case of the
// scheme, as a browser reads it.
bool isImageUrl(std::string_view url) {
  const auto origin = platform::browserUrlOrigin(url);
  return origin && (origin->scheme == "http" || origin->scheme == "https") && !origin->host.empty();
}

bool isBridgePort(std::uint16_t port) {
  return port == 18766 || port == 18767;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// ISO-8859-1 bytes as UTF-8.
std::string latin1ToUtf8(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xc0 | (byte >> 6U));
      out += static_cast<char>(0x80 | (byte & 0x3fU));
    }
  }
  return out;
}

// The parameters of a header value: `; name=value` pairs, values plain
// tokens or quoted strings with backslash escapes. Names in lower case.
std::vector<std::pair<std::string, std::string>> headerParameters(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    const auto equals = value.find('=', i);
    const auto semicolon = value.find(';', i);
    if (equals == std::string_view::npos ||
        (semicolon != std::string_view::npos && semicolon < equals)) {
      i = semicolon;
      continue;
    }
    std::string name = lowerAscii(value.substr(i, equals - i));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    std::size_t j = equals + 1;
    while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
    std::string parameter;
    if (j < value.size() && value[j] == '"') {
      for (++j; j < value.size() && value[j] != '"'; ++j) {
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        parameter += value[j];
      }
      i = value.find(';', j);
    } else {
      const auto end = value.find(';', j);
      parameter = std::string(value.substr(j, end == std::string_view::npos ? end : end - j));
      while (!parameter.empty() && (parameter.back() == ' ' || parameter.back() == '\t')) {
        parameter.pop_back();
      }
      i = end;
    }
    out.emplace_back(std::move(name), std::move(parameter));
  }
  return out;
}

// "charset'language'percent-encoded" of RFC 5987.
std::optional<std::string> extendedValue(std::string_view text) {
  const auto first = text.find('\'');
  const auto second = first == std::string_view::npos ? first : text.find('\'', first + 1);
  if (second == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string charset = lowerAscii(text.substr(0, first));
  const std::string bytes = percentDecoded(text.substr(second + 1));
  if (charset == "utf-8") {
    return platform::isValidUtf8(bytes) ? std::optional(bytes) : std::nullopt;
  }
  if (charset == "iso-8859-1") {
    return latin1ToUtf8(bytes);
  }
  return std::nullopt;
}

// What the server would have the file called: its Content-Disposition
// name, else the last path component of the URL that answered.
std::string suggestedFilename(const platform::HttpResponse& response) {
  if (const auto disposition = response.header("Content-Disposition")) {
    if (auto name = contentDispositionFilename(*disposition)) {
      return *name;
    }
  }
  return lastPathComponent(response.finalUrl);
}

std::string sentence(std::string text) {
  if (text.empty()) {
    return "The image could not be downloaded.";
  }
  if (text.back() != '.') {
    text += '.';
  }
  return text;
}

// Where the body waits until it has a name: Downloads itself when it exists
// (so that placing it is a link, not a copy), else the private staging
// folder.
std::optional<TemporaryFile> bodyFile(std::string& error) {
  if (const auto downloads = platform::downloadsDirectory()) {
    const platform::FileDescriptor folder(
        ::open(downloads->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) {
      if (auto file = TemporaryFile::create(folder.get())) {
        return file;
      }
    }
  }
  const auto staging = zipTempDirectory();
  if (!staging.directory) {
    error = staging.error;
    return std::nullopt;
  }
  auto file = TemporaryFile::create(staging.directory->fd.get());
  if (!file) {
    error = platform::describeError("Could not create a temporary file", errno);
  }
  return file;
}

// Which connections an image download may make, as browsers decide for a
// page (Private Network Access): a page on the internet reaches no address
// of this computer or the local network, directly, through a redirect or
// through a proxy; a page that is itself there keeps its access. The
// desktop application's bridge ports are never reached. Where the page is
// comes from its URL alone: looking its name up would ask the name's owner,
// who can answer with a public address to the browser and with 127.0.0.1
// here.
class ConnectionGuard {
 public:
  enum class Refusal { none, privateNetwork, bridgePort };

  // `pageUrl`: the message's page, when it named one. A file page is on this
  // computer; a page of any other kind (about:blank, a URL that does not
  // parse) counts as on the internet. A message without a page comes from
  // the extension itself, not from a page, and keeps its access.
  explicit ConnectionGuard(std::optional<std::string> pageUrl) : pageUrl_(std::move(pageUrl)) {}

  bool allows(const sockaddr* address, socklen_t length) {
    if (isBridgePort(platform::portOf(address, length))) {
      return refuse(Refusal::bridgePort);
    }
    if (platform::addressSpaceOf(address, length) == platform::AddressSpace::internet ||
        pageSpace() != platform::AddressSpace::internet) {
      return true;
    }
    return refuse(Refusal::privateNetwork);
  }

  // A host that a proxy is asked for: judged here, since the proxy reaches
  // whatever it is told. A name counts as where it resolves here, and any
  // address on this computer or the local network is enough to refuse it.
  bool allowsProxied(const std::string& host, std::uint16_t port) {
    if (isBridgePort(port)) {
      return refuse(Refusal::bridgePort);
    }
    if (pageSpace() != platform::AddressSpace::internet ||
        (platform::hostSpaceByName(host) == platform::AddressSpace::internet &&
         platform::hostAddressSpace(host) == platform::AddressSpace::internet)) {
      return true;
    }
    return refuse(Refusal::privateNetwork);
  }

  [[nodiscard]] Refusal refusal() const { return refusal_; }

 private:
  bool refuse(Refusal why) {
    refusal_ = why;
    return false;
  }

  platform::AddressSpace pageSpace() {
    if (!pageSpace_) {
      pageSpace_ = pageUrl_ ? spaceOfPage(*pageUrl_) : platform::AddressSpace::thisMachine;
    }
    return *pageSpace_;
  }

  static platform::AddressSpace spaceOfPage(const std::string& url) {
    const auto origin = platform::browserUrlOrigin(url);
    if (!origin) {
      return platform::AddressSpace::internet;
    }
    if (origin->scheme == "file") {
      return platform::AddressSpace::thisMachine;
    }
    if (origin->scheme == "http" || origin->scheme == "https") {
      return platform::hostSpaceByName(origin->host);
    }
    return platform::AddressSpace::internet;
  }

  std::optional<std::string> pageUrl_;
  std::optional<platform::AddressSpace> pageSpace_;
  Refusal refusal_ = Refusal::none;
};

struct DownloadJob {
  std::weak_ptr<SafariWebExtensionHandler> handler;
  std::shared_ptr<ExtensionContext> context;
  std::string url;
  std::optional<std::string> filename;
  TemporaryFile body;
  std::shared_ptr<ConnectionGuard> guard;
};

void finishDownload(DownloadJob& job, const platform::HttpResult& result) {
  ExtensionContext& context = *job.context;
  const auto fail = [&](std::string_view text) {
    SafariWebExtensionHandler::reply(context, failureReply(text));
  };
  if (!result) {
    if (result.failure() == platform::HttpFailure::bodyNotStored &&
        result.systemError() == ENOSPC) {
      return fail(texts::kNoSpaceForImage);
    }
    if (result.failure() == platform::HttpFailure::connectionNotAllowed) {
      return fail(job.guard->refusal() == ConnectionGuard::Refusal::bridgePort
                      ? texts::kImageOnBridgePort
                      : texts::kImageOnPrivateNetwork);
    }
    return fail(sentence(result.errorText()));
  }
  if (result->status < 200 || result->status > 299) {
    return fail(std::string(texts::kImageHttpStatusBegin) + std::to_string(result->status) + ".");
  }
  std::string wished;
  if (job.filename) {
    wished = *job.filename;
  } else {
    wished = suggestedFilename(*result);
    if (wished.empty()) {
      wished = lastPathComponent(job.url);
    }
  }
  if (wished.empty()) {
    wished = texts::kDefaultImageName;
  }
  const auto components = safeRelativePath(wished);
  if (components.empty()) {
    return fail(texts::kInvalidImageFilename);
  }
  const auto placement = downloadsPlacement(components);
  if (!placement.destination) {
    return fail(placement.error);
  }
  const auto placed = placeFile(job.body.source(), placement);
  if (!placed.savedPath) {
    return fail(placed.error);
  }
  SafariWebExtensionHandler::reply(context, {{"ok", true},
                                             {"filename", joinedPath(components)},
                                             {"savedPath", placed.savedPath->string()}});
}

}  // namespace

void downloadImage(const std::shared_ptr<SafariWebExtensionHandler>& handler,
                   const nlohmann::json& message,
                   const std::shared_ptr<ExtensionContext>& context) {
  const auto fail = [&](std::string_view text) {
    SafariWebExtensionHandler::reply(*context, failureReply(text));
  };
  const auto url = stringValue(message, "url");
  if (!url || !isImageUrl(*url)) {
    return fail(texts::kInvalidImageUrl);
  }
  platform::HttpRequester* http = handler->services().http;
  if (http == nullptr) {
    return fail(texts::kHelperMissing);
  }
  std::string error;
  auto body = bodyFile(error);
  if (!body) {
    return fail(error);
  }

  platform::HttpRequest request;
  request.url = *url;
  request.method = "GET";
  // The time-out bounds waiting, not the whole download: a large image on a
  // slow line may take longer than a minute and still arrive.
  request.timeoutSeconds = std::numeric_limits<double>::infinity();
  request.idleTimeoutSeconds = kImageTimeoutSeconds;
  request.lowSpeedBytesPerSecond = kLowestBytesPerSecond;
  request.followRedirects = true;
  request.maxBodyBytes = std::numeric_limits<std::int64_t>::max();
  request.bodyFd = body->fd();
  request.keepFreeBytes = platform::freeSpaceMargin(body->fd());
  // When the browser is gone the unfinished file goes with the transfer.
  request.stop = context->abandonment();
  request.headers.emplace_back("Accept", kAccept);
  const auto page = stringValue(message, "pageUrl");
  if (page && page->rfind("http", 0) == 0) {
    request.headers.emplace_back("Referer", *page);
  }
  auto guard = std::make_shared<ConnectionGuard>(page);
  request.connectionAllowed = [guard](const sockaddr* address, socklen_t length) {
    return guard->allows(address, length);
  };
  request.proxiedHostAllowed = [guard](const std::string& host, std::uint16_t port) {
    return guard->allowsProxied(host, port);
  };
  if (const auto cookie = stringValue(message, "cookieHeader"); cookie && !cookie->empty()) {
    request.headers.emplace_back("Cookie", *cookie);
  }

  auto job = std::make_shared<DownloadJob>(DownloadJob{handler, context, *url,
                                                       stringValue(message, "filename"),
                                                       std::move(*body), std::move(guard)});
  http->start(std::move(request), [job](const platform::HttpResult& result) {
    if (job->handler.expired()) {
      return;
    }
    finishDownload(*job, result);
  });
}

std::optional<std::string> contentDispositionFilename(std::string_view value) {
  std::optional<std::string> plain;
  for (const auto& [name, parameter] : headerParameters(value)) {
    if (name == "filename*") {
      if (auto decoded = extendedValue(parameter)) {
        return decoded;
      }
    } else if (name == "filename" && !plain && platform::isValidUtf8(parameter)) {
      plain = parameter;
    }
  }
  if (plain && plain->empty()) {
    return std::nullopt;
  }
  return plain;
}

std::string lastPathComponent(std::string_view url) {
  const auto schemeEnd = url.find("://");
  std::string_view rest = schemeEnd == std::string_view::npos ? url : url.substr(schemeEnd + 3);
  // The authority ends at the first "/", "?" or "#": a slash in a query or a
  // fragment of a URL without a path is no path.
  const auto pathStart = rest.find_first_of("/?#");
  if (pathStart == std::string_view::npos || rest[pathStart] != '/') {
    return {};
  }
  std::string_view path = rest.substr(pathStart);
  path = path.substr(0, path.find_first_of("?#"));
  while (!path.empty() && path.back() == '/') {
    path.remove_suffix(1);
  }
  const auto slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string decoded = percentDecoded(last);
  return platform::isValidUtf8(decoded) ? decoded : std::string(last);
}

}  // namespace kuv::extension
