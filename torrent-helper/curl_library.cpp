/*
 * Loads libcurl at run time and hands out its functions as typed pointers. load() opens the
 * library, resolves the entry points and runs the global set-up; the object it returns owns the
 * handle, and its destructor undoes the set-up before it unloads the library.
 */
#include "torrent-helper/curl_library.hpp"

#include <dlfcn.h>

namespace kuv::torrent {
namespace {

// libcurl's ABI has kept this name since 7.16.
constexpr const char* kLibraryName = "libcurl.so.4";

// Function is deduced from the pointer passed in, so the cast takes its signature from curl's own
// header; a missing symbol leaves `into` null.
template <typename Function>
bool resolve(void* handle, const char* name, Function& into) {
  void* symbol = ::dlsym(handle, name);
  into = reinterpret_cast<Function>(symbol);
  return symbol != nullptr;
}

}  // namespace

std::unique_ptr<CurlLibrary> CurlLibrary::load(std::string& error) {
  void* handle = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    error = reason != nullptr ? reason : kLibraryName;
    return nullptr;
  }
  std::unique_ptr<CurlLibrary> lib(new CurlLibrary());
  lib->handle_ = handle;
  decltype(&curl_global_init) globalInit = nullptr;
  // The chain stops at the first missing symbol, so dlerror() below describes that one.
  const bool complete = resolve(handle, "curl_global_init", globalInit) &&
                        resolve(handle, "curl_global_cleanup", lib->global_cleanup_) &&
                        resolve(handle, "curl_easy_init", lib->easy_init) &&
                        resolve(handle, "curl_easy_cleanup", lib->easy_cleanup) &&
                        resolve(handle, "curl_easy_setopt", lib->easy_setopt) &&
                        resolve(handle, "curl_easy_perform", lib->easy_perform) &&
                        resolve(handle, "curl_easy_getinfo", lib->easy_getinfo) &&
                        resolve(handle, "curl_easy_strerror", lib->easy_strerror) &&
                        resolve(handle, "curl_url", lib->url) &&
                        resolve(handle, "curl_url_cleanup", lib->url_cleanup) &&
                        resolve(handle, "curl_url_set", lib->url_set) &&
                        resolve(handle, "curl_url_strerror", lib->url_strerror);
  if (!complete) {
    const char* reason = ::dlerror();
    error = reason != nullptr ? reason : kLibraryName;
    // The global set-up has not run, so the destructor must skip the clean-up; it still closes the
    // handle.
    lib->global_cleanup_ = nullptr;
    return nullptr;
  }
  if (globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    error = "libcurl could not be initialised";
    lib->global_cleanup_ = nullptr;
    return nullptr;
  }
  return lib;
}

CurlLibrary::~CurlLibrary() {
  // global_cleanup_ points into the library, so it must be called before dlclose().
  if (global_cleanup_ != nullptr) global_cleanup_();
  if (handle_ != nullptr) ::dlclose(handle_);
}

}  // namespace kuv::torrent
