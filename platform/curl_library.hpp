#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "platform/shared_library.hpp"

namespace kuv::platform {

// libcurl, loaded when it is needed and not before, for programs that start
// often and need it only sometimes (kuv-torrent for an http(s) source, the
// quick extension host for reading a URL). With its TLS, LDAP, Kerberos and
// SSH libraries it adds about 4.5 MB of mapped pages to every run. Loading it
// again while it is loaded (or linked) only counts a reference, and so does
// the global set-up, so a caller may load it by itself as well.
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
  decltype(&curl_url_get) url_get = nullptr;
  decltype(&curl_free) free = nullptr;

 private:
  explicit CurlLibrary(SharedLibrary library);
  SharedLibrary library_;
  decltype(&curl_global_cleanup) global_cleanup_ = nullptr;
};

}  // namespace kuv::platform
