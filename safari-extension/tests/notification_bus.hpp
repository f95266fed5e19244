#pragma once

// A private session bus for one test (dbus-daemon with a configuration of its
// own: no service directories unless the test names some, a socket inside the
// sandbox) and the recording notification server of tests/support, so that
// kuv-extension-host can be driven against a real notification service that
// reports every call it got.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "safari-extension/tests/extension_harness.hpp"
#include "support/subprocess.hpp"

namespace kuv::test {

inline constexpr std::string_view kNotifyAction = "kuv-safari-notify";
inline constexpr std::string_view kDisabledText =
    "Notifications are disabled for KUV in the desktop's notification settings.";

inline std::filesystem::path notificationServerScript() {
  return std::filesystem::path(KUV_SOURCE_DIR) / "tests" / "support" / "notification_server.py";
}

class NotificationBusSandbox : public ExtensionSandbox {
 protected:
  enum class ServerMode { answer, error, silent };

  void SetUp() override {
    ExtensionSandbox::SetUp();
    std::filesystem::create_directories(runtimeDir());
  }

  // An empty directory for XDG_RUNTIME_DIR, so that a host without a bus
  // address never finds a session bus of the machine's own there.
  [[nodiscard]] std::filesystem::path runtimeDir() const { return root() / "runtime"; }
  [[nodiscard]] std::filesystem::path recordFile() const { return root() / "notify-calls.jsonl"; }

  // Starts dbus-daemon on a socket in the sandbox; its address, or nothing
  // (with a test failure) when it does not come up.
  std::optional<std::string> startBus(const std::vector<std::filesystem::path>& serviceDirs = {}) {
    const auto config = root() / "bus.conf";
    std::string services;
    for (const auto& dir : serviceDirs) {
      services += "  <servicedir>" + dir.string() + "</servicedir>\n";
    }
    writeFile(config,
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig>\n"
              "  <type>session</type>\n"
              "  <listen>unix:path=" +
                  (root() / "bus").string() +
                  "</listen>\n"
                  "  <auth>EXTERNAL</auth>\n" +
                  services +
                  "  <policy context=\"default\">\n"
                  "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                  "    <allow eavesdrop=\"true\"/>\n"
                  "    <allow own=\"*\"/>\n"
                  "  </policy>\n"
                  "</busconfig>\n");
    SpawnOptions options;
    options.program = "/usr/bin/dbus-daemon";
    options.args = {"--config-file=" + config.string(), "--print-address", "--nofork"};
    options.unsetEnv = {"DBUS_SESSION_BUS_ADDRESS"};
    bus_ = Subprocess::spawn(options);
    auto address = bus_ ? bus_->readStdoutLine(std::chrono::seconds(30)) : std::nullopt;
    if (!address || address->empty()) {
      ADD_FAILURE() << "dbus-daemon did not start: " << (bus_ ? bus_->stderrText() : "");
      return std::nullopt;
    }
    return address;
  }

  // Starts the recording server on `address` and waits until it owns the
  // service name.
  bool startServer(const std::string& address, ServerMode mode = ServerMode::answer,
                   const std::string& capabilities = "body") {
    SpawnOptions options;
    options.program = "/usr/bin/python3";
    options.args = {notificationServerScript().string(),
                    "--record",
                    recordFile().string(),
                    "--notify",
                    modeName(mode),
                    "--capabilities",
                    capabilities,
                    "--ready"};
    options.env = {{"DBUS_SESSION_BUS_ADDRESS", address}};
    server_ = Subprocess::spawn(options);
    const auto ready = server_ ? server_->readStdoutLine(std::chrono::seconds(30)) : std::nullopt;
    if (ready != std::optional<std::string>("ready")) {
      ADD_FAILURE() << "the notification server did not start: "
                    << (server_ ? server_->stderrText() : "");
      return false;
    }
    return true;
  }

  // A service file under `dir` that lets the bus start the recording server
  // itself when the service is first called.
  void writeActivatableService(const std::filesystem::path& dir) const {
    writeFile(dir / "org.freedesktop.Notifications.service",
              "[D-BUS Service]\n"
              "Name=org.freedesktop.Notifications\n"
              "Exec=/usr/bin/python3 " +
                  notificationServerScript().string() + " --record " + recordFile().string() +
                  "\n");
  }

  // kuv-extension-host with DBUS_SESSION_BUS_ADDRESS set to `address`, or
  // unset when there is none.
  [[nodiscard]] std::unique_ptr<Subprocess> startHostOnBus(
      const std::optional<std::string>& address) const {
    std::vector<std::string> wrapper = {"/usr/bin/env", "XDG_RUNTIME_DIR=" + runtimeDir().string()};
    if (address) {
      wrapper.push_back("DBUS_SESSION_BUS_ADDRESS=" + *address);
    }
    return startHost(wrapper);
  }

  // Every Notify call the server has recorded, in order.
  [[nodiscard]] std::vector<nlohmann::json> recordedCalls() const {
    std::vector<nlohmann::json> calls;
    std::ifstream in(recordFile());
    for (std::string line; std::getline(in, line);) {
      calls.push_back(nlohmann::json::parse(line, nullptr, false));
    }
    return calls;
  }

  // Writes every message first and only then reads the replies: each one
  // must come back exactly once and in the order sent.
  static std::vector<nlohmann::json> exchangeBurst(Subprocess& host,
                                                   const std::vector<nlohmann::json>& messages) {
    std::string frames;
    for (const auto& message : messages) {
      frames += frame(message.dump());
    }
    std::vector<nlohmann::json> replies;
    if (!host.writeStdin(frames)) {
      return replies;
    }
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const auto reply = readFrame(host, std::chrono::seconds(90));
      if (!reply) {
        break;
      }
      replies.push_back(nlohmann::json::parse(*reply, nullptr, false));
    }
    return replies;
  }

 private:
  static std::string modeName(ServerMode mode) {
    switch (mode) {
      case ServerMode::error:
        return "error";
      case ServerMode::silent:
        return "silent";
      case ServerMode::answer:
        break;
    }
    return "answer";
  }

  // Declared so that the server goes before the bus it is on.
  std::unique_ptr<Subprocess> bus_;
  std::unique_ptr<Subprocess> server_;
};

}  // namespace kuv::test
