#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "platform/shared_library.hpp"

namespace kuv::torrent {

// libcurl, loaded when a source must be fetched over HTTP(S) and not before.
// With its TLS, LDAP, Kerberos and SSH libraries it adds about 4.5 MB of
// mapped pages to every run; only an http(s) source needs it. Loading it
// again while it is loaded only counts a reference, and so does the global
// set-up, so a fetch may load it by itself as well.
class CurlLibrary {
 public:
  // The library, or nothing with the loader's reason in `error`.
  [[nodiscard]] static std::unique_ptr<CurlLibrary> load(std::string& error);
  ~CurlLibrary();
  CurlLibrary(const CurlLibrary&) = delete;
  CurlLibrary& operator=(const CurlLibrary&) = delete;

  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_cleanup) url_cleanup = nullptr;
  decltype(&curl_url_set) url_set = nullptr;
  decltype(&curl_url_strerror) url_strerror = nullptr;

 private:
  explicit CurlLibrary(platform::SharedLibrary library);
  platform::SharedLibrary library_;
  decltype(&curl_global_cleanup) global_cleanup_ = nullptr;
};

}  // namespace kuv::torrent
