/*
 * Loads libcurl at run time and fills a set of function pointers from it, all or nothing: a
 * missing symbol or a failed global set-up gives no object and a reason in the error text. The
 * object holds the library, so handles made through its pointers must be cleaned up before it is
 * destroyed.
 */
#include "platform/curl_library.hpp"

#include <utility>

namespace kuv::platform {
namespace {

// libcurl's ABI has kept this name since 7.16.
constexpr const char* kLibraryName = "libcurl.so.4";

}  // namespace

CurlLibrary::CurlLibrary(SharedLibrary library) : library_(std::move(library)) {}

std::unique_ptr<CurlLibrary> CurlLibrary::load(std::string& error) {
  auto library = SharedLibrary::open(kLibraryName, error);
  if (!library) {
    return nullptr;
  }
  // The constructor is private, so std::make_unique could not reach it.
  std::unique_ptr<CurlLibrary> lib(new CurlLibrary(std::move(*library)));
  auto& so = lib->library_;
  decltype(&curl_global_init) globalInit = nullptr;
  decltype(&curl_global_cleanup) globalCleanup = nullptr;
  // The chain stops at the first symbol that fails, so no later lookup comes between that failure
  // and reading its error.
  const bool complete =
      so.resolve("curl_global_init", globalInit) &&
      so.resolve("curl_global_cleanup", globalCleanup) &&
      so.resolve("curl_easy_init", lib->easy_init) &&
      so.resolve("curl_easy_cleanup", lib->easy_cleanup) &&
      so.resolve("curl_easy_setopt", lib->easy_setopt) &&
      so.resolve("curl_easy_perform", lib->easy_perform) &&
      so.resolve("curl_easy_getinfo", lib->easy_getinfo) &&
      so.resolve("curl_easy_strerror", lib->easy_strerror) && so.resolve("curl_url", lib->url) &&
      so.resolve("curl_url_cleanup", lib->url_cleanup) &&
      so.resolve("curl_url_set", lib->url_set) &&
      so.resolve("curl_url_strerror", lib->url_strerror) &&
      so.resolve("curl_url_get", lib->url_get) && so.resolve("curl_free", lib->free);
  if (!complete) {
    error = so.error();
    return nullptr;
  }
  if (globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    error = "libcurl could not be initialised";
    return nullptr;
  }
  // Set only after the global set-up succeeded: an object dropped on an earlier return still has a
  // null pointer here, and its destructor skips the clean-up.
  lib->global_cleanup_ = globalCleanup;
  return lib;
}

CurlLibrary::~CurlLibrary() {
  // Before the library goes: its clean-up lives in it.
  if (global_cleanup_ != nullptr) global_cleanup_();
}

}  // namespace kuv::platform
