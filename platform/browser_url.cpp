#include "platform/browser_url.hpp"

#include <algorithm>
#include <cctype>
#include <memory>

#include "platform/curl_library.hpp"

namespace kuv::platform {
namespace {

std::string lowerAscii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool isSpecialScheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) {
    return false;
  }
  const std::string scheme = lowerAscii(std::string(url.substr(0, colon)));
  return scheme == "http" || scheme == "https";
}

// In http and https URLs browsers read "\" as "/" up to the query or the
// fragment; libcurl does not, so it would take "a.example\@127.0.0.1" for
// user information and a host of 127.0.0.1.
std::string withBrowserSlashes(std::string_view url) {
  std::string out(url);
  if (!isSpecialScheme(url)) {
    return out;
  }
  const auto end = std::min(out.find_first_of("?#"), out.size());
  std::replace(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(end), '\\', '/');
  return out;
}

}  // namespace

std::optional<UrlOrigin> browserUrlOrigin(std::string_view url) {
  if (std::any_of(url.begin(), url.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return std::nullopt;
  }
  std::string unused;
  const auto curl = CurlLibrary::load(unused);
  if (!curl) {
    return std::nullopt;
  }
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl->url(), curl->url_cleanup);
  const std::string text = withBrowserSlashes(url);
  // libcurl reads "https:///name" as "https://name", as browsers do; a URL
  // with its host after more or fewer than two slashes is not clean.
  if (isSpecialScheme(text)) {
    const auto colon = text.find(':');
    if (text.compare(colon, 3, "://") != 0 || text.compare(colon + 3, 1, "/") == 0) {
      return std::nullopt;
    }
  }
  if (!parsed || curl->url_set(parsed.get(), CURLUPART_URL, text.c_str(),
                               CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  const auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl->url_get(parsed.get(), which, &value, 0) != CURLUE_OK || value == nullptr) {
      return std::nullopt;
    }
    std::string copy = value;
    curl->free(value);
    return copy;
  };
  auto scheme = part(CURLUPART_SCHEME);
  if (!scheme) {
    return std::nullopt;
  }
  UrlOrigin origin{lowerAscii(*scheme), {}};
  if (auto host = part(CURLUPART_HOST)) {
    origin.host = lowerAscii(*host);
  } else if (origin.scheme != "file") {
    return std::nullopt;
  }
  return origin;
}

}  // namespace kuv::platform
