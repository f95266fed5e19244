#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/subprocess.hpp"

namespace kuv::test {

// Why a test that needs Xvfb fails when it cannot start one. The install
// script provides Xvfb, so a missing one is a broken machine, and a skipped
// test would count as passed.
inline constexpr const char* kXvfbMissing =
    "Xvfb cannot start here: scripts/install-deps.sh installs it (package xvfb)";

// A private X server (Xvfb) on a display number it picks itself, stopped when
// the object goes away. `start` gives nothing when Xvfb cannot run here; the
// test then fails with kXvfbMissing.
class XvfbServer {
 public:
  static std::unique_ptr<XvfbServer> start();

  // ":N", for DISPLAY.
  [[nodiscard]] const std::string& display() const { return display_; }
  // Runs `xdotool args...` against this server; true when it exited with 0.
  [[nodiscard]] bool xdotool(const std::vector<std::string>& args) const;
  // Stops and resumes the server process (SIGSTOP/SIGCONT): a server that
  // accepts connections but never answers.
  void freeze();
  void thaw();

 private:
  XvfbServer() = default;
  std::unique_ptr<Subprocess> process_;
  std::string display_;
};

}  // namespace kuv::test
