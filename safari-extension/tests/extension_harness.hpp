#pragma once

// kuv-extension-host driven as a browser drives it, inside a sandbox with
// its own HOME, XDG folders and TMPDIR: frames on a pipe, replies read back
// from its stdout, saved files read from the sandbox's Downloads.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "safari-extension/extension_context.hpp"
#include "support/sandbox.hpp"
#include "support/subprocess.hpp"

namespace kuv::test {

// A request for tests that call the handler library directly: its context
// counts completions and keeps the reply record.
struct RecordedRequest {
  std::shared_ptr<std::atomic<int>> completions = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<nlohmann::json> reply = std::make_shared<nlohmann::json>();
  std::shared_ptr<extension::ExtensionContext> context;

  explicit RecordedRequest(std::vector<extension::InputItem> items)
      : context(std::make_shared<extension::ExtensionContext>(
            std::move(items),
            [completions = completions, reply = reply](std::vector<extension::ExtensionItem> out) {
              ++*completions;
              *reply = extension::replyRecord(std::move(out));
            })) {}
  explicit RecordedRequest(const nlohmann::json& message)
      : RecordedRequest(extension::messageItems(message)) {}
};

class ExtensionSandbox : public Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    writeFile(configHome() / "user-dirs.dirs",
              "# written by the test\nXDG_DOWNLOAD_DIR=\"$HOME/Saved Files\"\n");
    std::filesystem::create_directories(tmpDir());
    std::filesystem::create_directories(bundleDir());
  }

  [[nodiscard]] std::filesystem::path configHome() const { return root() / "config"; }
  [[nodiscard]] std::filesystem::path cacheHome() const { return root() / "cache"; }
  [[nodiscard]] std::filesystem::path tmpDir() const { return root() / "tmp"; }
  [[nodiscard]] std::filesystem::path downloads() const { return home() / "Saved Files"; }
  // The extension's bundle: the directory of the path the host is started by.
  [[nodiscard]] std::filesystem::path bundleDir() const { return root() / "bundle"; }
  void writeCapability(std::string_view text) const {
    writeFile(bundleDir() / "kuv-bootstrap-capability.txt", text);
  }
  [[nodiscard]] std::filesystem::path stagingDir() const {
    return cacheHome() / "KUV" / "KUV-Safari-ZIP";
  }

  [[nodiscard]] std::map<std::string, std::string> hostEnvironment() const {
    return {{"HOME", home().string()},
            {"XDG_CONFIG_HOME", configHome().string()},
            {"XDG_CACHE_HOME", cacheHome().string()},
            {"TMPDIR", tmpDir().string()}};
  }

  // The host as a browser starts it. `wrapper` runs first with the host's
  // path appended to its arguments (for example a shell that mounts
  // something before it executes the host).
  [[nodiscard]] std::unique_ptr<Subprocess> startHost(
      const std::vector<std::string>& wrapper = {}) const {
    SpawnOptions options;
    const std::string host = binaryPath("kuv-extension-host").string();
    if (wrapper.empty()) {
      options.program = host;
      options.argv0 = (bundleDir() / "kuv-extension-host").string();
    } else {
      options.program = wrapper.front();
      options.args.assign(wrapper.begin() + 1, wrapper.end());
      options.args.push_back(host);
    }
    options.env = hostEnvironment();
    options.unsetEnv = {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
    return Subprocess::spawn(options);
  }

  // A wrapper for startHost: the host sees `hostsFile` as /etc/hosts (bound
  // over it in a mount namespace of the host's own), so names resolve as the
  // test says and no name server is asked.
  [[nodiscard]] static std::vector<std::string> withHostsFile(
      const std::filesystem::path& hostsFile) {
    return {"/usr/bin/unshare",
            "-m",
            "sh",
            "-c",
            "mount --bind \"$0\" /etc/hosts || exit 9; exec \"$1\"",
            hostsFile.string()};
  }

  // As withHostsFile, with `resolvConf` as /etc/resolv.conf too, so that
  // names the hosts file does not know go to the name server it names.
  [[nodiscard]] static std::vector<std::string> withNameFiles(
      const std::filesystem::path& hostsFile, const std::filesystem::path& resolvConf) {
    return {"/usr/bin/unshare",
            "-m",
            "sh",
            "-c",
            "mount --bind \"$0\" /etc/hosts && mount --bind \"$1\" /etc/resolv.conf || exit 9; "
            "exec \"$2\"",
            hostsFile.string(),
            resolvConf.string()};
  }

  // Sends one frame and reads its one reply; a JSON null when none came.
  static nlohmann::json exchangeRaw(Subprocess& host, std::string_view body) {
    if (!host.writeStdin(frame(body))) {
      return nullptr;
    }
    const auto reply = readFrame(host, std::chrono::seconds(60));
    if (!reply) {
      return nullptr;
    }
    return nlohmann::json::parse(*reply, nullptr, false);
  }

  static nlohmann::json exchange(Subprocess& host, const nlohmann::json& message) {
    return exchangeRaw(host, message.dump());
  }

  // Closes input and expects the host to end with status 0 and nothing more.
  static void expectCleanEnd(Subprocess& host) {
    host.closeStdin();
    EXPECT_EQ(host.readAllStdout(std::chrono::seconds(20)), "");
    EXPECT_EQ(host.wait(std::chrono::seconds(20)), std::optional<int>(0));
  }

  [[nodiscard]] static nlohmann::json failure(std::string_view text) {
    return {{"ok", false}, {"error", text}};
  }

  // Every regular file under `folder`, as paths relative to it.
  [[nodiscard]] static std::vector<std::string> filesUnder(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file()) {
        out.push_back(std::filesystem::relative(it->path(), folder).string());
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

}  // namespace kuv::test
