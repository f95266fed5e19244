/*
 * Owns a dlopen handle: opening yields the object or a reason, lookups go through the handle, and
 * the destructor closes it. Symbols found must not be used once the library is unloaded.
 */
#include "platform/shared_library.hpp"

#include <dlfcn.h>

#include <utility>

namespace kuv::platform {
namespace {

// dlerror() clears its message as it returns it, so it is called once and the result kept.
std::string loaderError(const char* fallback) {
  const char* reason = ::dlerror();
  return reason != nullptr ? reason : fallback;
}

}  // namespace

std::optional<SharedLibrary> SharedLibrary::open(const char* name, std::string& error) {
  // RTLD_NOW resolves functions here, so a missing one fails the open, not a later call.
  void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    error = loaderError(name);
    return std::nullopt;
  }
  return SharedLibrary(handle);
}

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr) {
    ::dlclose(handle_);
  }
}

// The source is left with null, so only one object closes the handle.
SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), error_(std::move(other.error_)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) {
      ::dlclose(handle_);
    }
    handle_ = std::exchange(other.handle_, nullptr);
    error_ = std::move(other.error_);
  }
  return *this;
}

void* SharedLibrary::lookup(const char* name) {
  // A null handle would make dlsym search the whole program instead.
  if (handle_ == nullptr) {
    error_ = std::string(name) + ": the library is not open";
    return nullptr;
  }
  ::dlerror();  // a reason left from earlier must not be taken for this one
  void* symbol = ::dlsym(handle_, name);
  if (symbol == nullptr) {
    error_ = loaderError(name);
  }
  return symbol;
}

}  // namespace kuv::platform
