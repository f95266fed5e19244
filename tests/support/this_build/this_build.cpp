/*
 * Turns the build's macros into ordinary functions, so that callers are compiled alike.
 */
#include "support/this_build.hpp"

#include <algorithm>
#include <string>

namespace kuv::test {

std::filesystem::path buildPath(std::string_view relative) {
  const std::filesystem::path build(KUV_BUILD_DIR);
  return relative.empty() ? build : build / std::string(relative);
}

std::filesystem::path binaryPath(std::string_view name) {
  return buildPath("bin") / std::string(name);
}

int soakRounds(int full) {
  // The division rounds down: 3 rounds at 20 percent give 0, raised to 1.
  return std::max(1, full * KUV_SOAK_PERCENT / 100);
}

bool sanitizedBuild() {
  return KUV_SANITIZED != 0;
}

}  // namespace kuv::test
