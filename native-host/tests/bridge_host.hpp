#pragma once

// kuv-native-host started the way a browser starts it, beside an "app-path.txt"
// that names a bundle with a version and a bootstrap capability, with a home
// folder that holds the bridge token, talking to the embedded bridge stand-in.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "support/sample_messages.hpp"
#include "support/sandbox.hpp"
#include "support/subprocess.hpp"
#include "tools/bridge_sim.hpp"

namespace kuv::test {

inline const std::string kBridgeCapability =
    "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
inline const std::string kBridgeToken = "pr1vate-bridge-t0ken-5e6f";

class BridgeHostTest : public Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    const auto bundle = root() / "KUV.app";
    writeFile(root() / "host/app-path.txt", bundle.string() + "\n");
    writeFile(bundle / "Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>CFBundleShortVersionString</key><string>2.1</string></dict></plist>\n");
    writeFile(bundle / "Contents/Resources/kuv-bootstrap-capability.txt", kBridgeCapability + "\n");
    writeFile(home() / "Library/Application Support/KUV/bridge-token", kBridgeToken + "\n", 0600);
    tools::BridgeSimOptions options;
    options.capability = kBridgeCapability;
    options.bridgeToken = kBridgeToken;
    sim = tools::BridgeSim::start(options);
    ASSERT_NE(sim, nullptr);
  }

  void TearDown() override {
    host.reset();
    sim.reset();
    Sandbox::TearDown();
  }

  void startHost() {
    SpawnOptions options;
    options.program = binaryPath("kuv-native-host").string();
    options.argv0 = (root() / "host/kuv-native-host").string();
    options.env["HOME"] = home().string();
    host = Subprocess::spawn(options);
  }

  // Sends one message and reads its one reply (nothing when none comes).
  std::optional<nlohmann::json> exchange(const nlohmann::json& message) {
    if (!host) startHost();
    if (!host->writeStdin(frame(message.dump()))) return std::nullopt;
    const auto header = host->readStdout(4, std::chrono::seconds(90));
    if (!header) return std::nullopt;
    std::uint32_t length = 0;
    for (int i = 3; i >= 0; --i) {
      length = (length << 8) | static_cast<unsigned char>((*header)[static_cast<size_t>(i)]);
    }
    const auto body = host->readStdout(length, std::chrono::seconds(30));
    if (!body) return std::nullopt;
    replies += *body;
    return nlohmann::json::parse(*body, nullptr, false);
  }

  // Ends the host's input; true when it exits 0 without writing anything more.
  bool endsCleanly() {
    host->closeStdin();
    const std::string rest = host->readAllStdout(std::chrono::seconds(30));
    return rest.empty() && host->wait(std::chrono::seconds(30)) == 0;
  }

  // Whether a credential shows up anywhere the host wrote.
  bool leakedSecrets() {
    const std::string err = host ? host->stderrText() : "";
    for (const std::string& secret : {kBridgeCapability, kBridgeToken}) {
      if (err.find(secret) != std::string::npos || replies.find(secret) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  static nlohmann::json hello(const std::optional<std::string>& version = "2.1") {
    nlohmann::json message{{"type", "hello"}};
    if (version) message["extensionVersion"] = *version;
    return message;
  }

  static nlohmann::json preparedJob() { return samplePreparedJob(); }

  static nlohmann::json jobMessage(const std::string& type,
                                   const std::optional<std::string>& version = "2.1",
                                   bool withJob = true) {
    nlohmann::json message{{"type", type}};
    if (version) message["extensionVersion"] = *version;
    if (withJob) message["job"] = preparedJob();
    return message;
  }

  static nlohmann::json plainError(const std::string& error) {
    return {{"ok", false}, {"helperVersion", "2.1"}, {"error", error}};
  }

  std::unique_ptr<tools::BridgeSim> sim;
  std::unique_ptr<Subprocess> host;
  std::string replies;  // every reply body the host wrote
};

}  // namespace kuv::test
