#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "support/this_build.hpp"

namespace kuv::test {

// A private temporary directory, removed again when the test ends. Every test
// that touches files derives from it so that nothing leaks between tests and
// nothing reaches the real home directory.
class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  // An empty directory meant to be used as $HOME by the program under test.
  [[nodiscard]] const std::filesystem::path& home() const { return home_; }

  // Writes a file (creating parent directories) with the given mode.
  void writeFile(const std::filesystem::path& path, std::string_view content,
                 mode_t mode = 0644) const;
  [[nodiscard]] static std::string readFile(const std::filesystem::path& path);

 private:
  std::filesystem::path root_;
  std::filesystem::path home_;
};

}  // namespace kuv::test
