#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace kuv::platform {

// The running executable, as the kernel knows it: neither argv[0], the
// environment nor the current directory can change it. Empty when it cannot
// be read.
[[nodiscard]] inline std::filesystem::path thisProgram() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return {};
  }
  return self;
}

// A program in the directory of the running executable, so that neither
// argv[0], the environment nor a message can change what is executed. Empty
// when the executable's location cannot be read.
[[nodiscard]] inline std::filesystem::path besideThisProgram(std::string_view name) {
  const auto self = thisProgram();
  if (self.empty()) {
    return {};
  }
  return self.parent_path() / name;
}

}  // namespace kuv::platform
