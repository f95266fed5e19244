#pragma once

#include <optional>
#include <string>

namespace kuv::platform {

// A shared object opened with dlopen(3) and closed again when its owner goes.
// Programs open a large library this way only on the path that needs it, so
// that every other run skips its load time and mapped pages. Opening a library
// that is open already only counts a reference.
class SharedLibrary {
 public:
  // `name` with every symbol bound at once (RTLD_NOW) and none made visible to
  // other libraries (RTLD_LOCAL); nothing, with the loader's reason in
  // `error`, when it cannot be loaded.
  [[nodiscard]] static std::optional<SharedLibrary> open(const char* name, std::string& error);

  ~SharedLibrary();
  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Points `function` at the library's symbol `name`. False when there is no
  // such symbol; error() then says so.
  template <typename Function>
  [[nodiscard]] bool resolve(const char* name, Function& function) {
    void* symbol = lookup(name);
    function = reinterpret_cast<Function>(symbol);
    return symbol != nullptr;
  }

  // The loader's reason for the last failed resolve().
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* lookup(const char* name);

  void* handle_;
  std::string error_;
};

}  // namespace kuv::platform
