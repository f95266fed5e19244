#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace kuv::platform {

// A program in the directory of the running executable, found through
// /proc/self/exe so that neither argv[0], the environment nor a message can
// change what is executed. Empty when the executable's location cannot be read.
[[nodiscard]] inline std::filesystem::path besideThisProgram(std::string_view name) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) {
    return {};
  }
  return self.parent_path() / name;
}

}  // namespace kuv::platform
