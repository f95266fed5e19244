#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace kuv::platform {

// Starts the desktop application through the system's opener, given the
// opener's own arguments: a bundle path, or "-b" and a bundle identifier,
// optionally preceded by "-g" (do not bring it to the front).
class AppOpener {
 public:
  virtual ~AppOpener() = default;
  // Returns once the opener has finished, or after the wait limit with the
  // opener terminated. A failure to start it is not reported: whoever asked
  // for the launch finds out by polling the application.
  virtual void open(const std::vector<std::string>& arguments) = 0;
};

// Runs an opener program with posix_spawn, waits for it at most `waitLimit`
// (polling every 20 ms), then sends SIGTERM and reaps it. The opener's standard
// input and output are /dev/null so that nothing it prints can reach the
// native messaging channel.
class SpawnAppOpener final : public AppOpener {
 public:
  explicit SpawnAppOpener(std::filesystem::path program,
                          std::chrono::milliseconds waitLimit = std::chrono::milliseconds(3000));
  void open(const std::vector<std::string>& arguments) override;

 private:
  std::filesystem::path program_;
  std::chrono::milliseconds waitLimit_;
};

// The opener this host runs: "/usr/bin/open" on macOS; elsewhere "kuv-open"
// in the directory of the running executable, found through /proc/self/exe
// so that neither argv[0], the environment nor a message can change what is
// executed. Empty when the executable's location cannot be read.
[[nodiscard]] std::filesystem::path systemOpenerPath();

}  // namespace kuv::platform
