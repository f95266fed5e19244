#pragma once

// A temporary installation of kuv-native-host for black-box tests: copies of
// the real binaries with "app-path.txt" and a test "kuv-open" beside it, a fake
// application bundle with its capability, and a home folder with the bridge
// token. Replies are read through the real frame protocol.

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/sandbox.hpp"
#include "support/subprocess.hpp"
#include "tools/bridge_sim.hpp"

namespace kuv::test {

inline constexpr const char* kTestCapability =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline constexpr const char* kTestBridgeToken = "tok3n-0f-the-private-bridge-9f8e7d6c5b4a";

// An opener that writes its arguments, one per line, to "<itself>.args".
inline constexpr const char* kRecordingOpener =
    "#!/bin/sh\n"
    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args.tmp\"\n"
    "mv \"$0.args.tmp\" \"$0.args\"\n";

// Records its arguments, then never exits on its own; SIGTERM is noted.
inline constexpr const char* kStuckOpener =
    "#!/bin/sh\n"
    "trap 'echo TERM > \"$0.terminated\"; exit 143' TERM\n"
    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args.tmp\"\n"
    "mv \"$0.args.tmp\" \"$0.args\"\n"
    "while :; do sleep 0.05; done\n";

class HostInstall {
 public:
  HostInstall(const std::filesystem::path& root, const std::filesystem::path& home)
      : root_(root), home_(home) {
    namespace fs = std::filesystem;
    fs::create_directories(hostDir());
    for (const char* program : {"kuv-native-host", "kuv-native-host-bridge"}) {
      fs::copy_file(binaryPath(program), hostDir() / program, fs::copy_options::overwrite_existing);
    }
    write(bundle() / "Contents/Info.plist",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
          "<key>CFBundleShortVersionString</key><string>2.1</string></dict></plist>\n");
    write(bundle() / "Contents/Resources/kuv-bootstrap-capability.txt",
          std::string(kTestCapability) + "\n");
    write(supportDir() / "bridge-token", std::string(kTestBridgeToken) + "\n");
    setAppPath(bundle().string() + "\n");
    setOpener(kRecordingOpener);
  }

  std::filesystem::path hostDir() const { return root_ / "host"; }
  std::filesystem::path hostProgram() const { return hostDir() / "kuv-native-host"; }
  std::filesystem::path bundle() const { return root_ / "KUV.app"; }
  std::filesystem::path supportDir() const { return home_ / "Library/Application Support/KUV"; }
  std::filesystem::path traceFile() const {
    return supportDir() / "Diagnostics/runtime-transport-trace.log";
  }
  std::filesystem::path openerRecord() const { return hostDir() / "kuv-open.args"; }
  std::filesystem::path openerTerminated() const { return hostDir() / "kuv-open.terminated"; }

  void setAppPath(const std::string& text) const { write(hostDir() / "app-path.txt", text); }
  void setOpener(const std::string& script) const {
    write(hostDir() / "kuv-open", script);
    std::filesystem::permissions(hostDir() / "kuv-open", std::filesystem::perms::owner_all);
  }
  void setSettings(const std::string& json) const { write(supportDir() / "settings.json", json); }

  static tools::BridgeSimOptions simOptions() {
    tools::BridgeSimOptions options;
    options.capability = kTestCapability;
    options.bridgeToken = kTestBridgeToken;
    return options;
  }

  std::unique_ptr<Subprocess> startHost() const {
    SpawnOptions options;
    options.program = hostProgram().string();
    options.env = {{"HOME", home_.string()}};
    options.unsetEnv = {"DISPLAY", "XDG_DATA_HOME"};
    return Subprocess::spawn(options);
  }

  // The opener's arguments, when it ran.
  std::optional<std::vector<std::string>> openerArguments() const {
    if (!std::filesystem::exists(openerRecord())) {
      return std::nullopt;
    }
    std::vector<std::string> out;
    std::istringstream in(readText(openerRecord()));
    for (std::string line; std::getline(in, line);) {
      out.push_back(line);
    }
    return out;
  }

  // Trace lines without their time field ("id | LABEL | detail").
  std::vector<std::string> traceEntries() const {
    std::vector<std::string> out;
    if (!std::filesystem::exists(traceFile())) {
      return out;
    }
    const std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \| (.*))");
    std::istringstream in(readText(traceFile()));
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      out.push_back(std::regex_match(line, m, shape) ? m[1].str() : "MALFORMED: " + line);
    }
    return out;
  }

 private:
  static std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  std::filesystem::path root_;
  std::filesystem::path home_;
};

// Sends one message and reads its one reply; a JSON null when no reply came
// within a minute (the host then failed the test rather than hung it).
inline nlohmann::json exchange(Subprocess& host, const nlohmann::json& message) {
  if (!host.writeStdin(frame(message.dump()))) {
    return nullptr;
  }
  const auto header = host.readStdout(4, std::chrono::seconds(60));
  if (!header) {
    return nullptr;
  }
  const auto* b = reinterpret_cast<const unsigned char*>(header->data());
  const size_t length = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<size_t>(b[3]) << 24);
  const auto body = host.readStdout(length, std::chrono::seconds(60));
  if (!body) {
    return nullptr;
  }
  return nlohmann::json::parse(*body, nullptr, false);
}

// Plays the desktop application for a launch: when the opener has run, the
// bridge stand-in comes up. Joined (and the stand-in kept) by take().
class LaunchResponder {
 public:
  LaunchResponder(std::filesystem::path record, tools::BridgeSimOptions options)
      : thread_([this, record = std::move(record), options = std::move(options)] {
          for (int i = 0; i < 6000 && !stop_; ++i) {
            if (std::filesystem::exists(record)) {
              sim_ = tools::BridgeSim::start(options);
              return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  ~LaunchResponder() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  LaunchResponder(const LaunchResponder&) = delete;
  LaunchResponder& operator=(const LaunchResponder&) = delete;

  // The stand-in started by the launch (null when the opener never ran).
  std::unique_ptr<tools::BridgeSim> take() {
    stop_ = true;
    thread_.join();
    return std::move(sim_);
  }

 private:
  std::atomic<bool> stop_{false};
  std::unique_ptr<tools::BridgeSim> sim_;
  std::thread thread_;
};

}  // namespace kuv::test
