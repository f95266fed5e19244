#pragma once

// One real browser session against the KUV hosts, as a user would have it:
// copies of the programs in one folder, registered by kuv-register into a
// fresh HOME, the bridge stand-in (kuv-bridge-sim) on its fixed loopback
// ports, and a headless Chromium or Firefox with the test extension of
// tests/browser/extension. The extension plays a list of steps against the
// hosts and posts each outcome to a small HTTP server of this run on
// 127.0.0.1, which also serves the files the steps need. A step the
// extension never reported is missing from steps(), so nothing passes
// silently.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/subprocess.hpp"

namespace kuv::test {

enum class Browser { chromium, firefox };

[[nodiscard]] const char* browserName(Browser browser);

// The manifest names kuv-register uses unless told otherwise.
inline constexpr const char* kNativeHostName = "com.tamsory.kuv.native";
inline constexpr const char* kExtensionHostName = "com.tamsory.kuv.extension";

// The test extension's identity: the Chromium ID follows from the manifest's
// fixed "key", the Firefox ID is set in its manifest.
inline constexpr const char* kChromiumExtensionId = "ggajnbkdmmlmnpdlknlmnibjpoakgpla";
inline constexpr const char* kFirefoxExtensionId = "host-check@kuv.test";

// What the extension does: one message to `host`, over the run's one
// connectNative port for that host or by sendNativeMessage; with `repeat`,
// that many times (all at once when `burst`) and timed. With `hosts`, a
// repeated message goes to each of them in turn, timed per host.
struct Step {
  std::string name;
  std::string host = kNativeHostName;
  bool viaPort = true;
  nlohmann::json message;
  int repeat = 0;
  bool burst = false;
  std::vector<std::string> hosts = {};
};

class BrowserRun {
 public:
  // `root` is a private, empty-enough folder of the caller; `home` becomes
  // the browser's and the hosts' HOME.
  BrowserRun(Browser browser, std::filesystem::path root, std::filesystem::path home);
  ~BrowserRun();
  BrowserRun(const BrowserRun&) = delete;
  BrowserRun& operator=(const BrowserRun&) = delete;

  // Each returns what went wrong, or an empty string.

  // Starts kuv-bridge-sim for the application bundle of this run, with
  // `extraArguments` after the usual ones, and waits for its "ready".
  [[nodiscard]] std::string startBridge(const std::vector<std::string>& extraArguments = {});
  // Copies the hosts and kuv-register from the build into one folder and
  // registers both hosts for this run's browser and extension, with the
  // bundle as the application; `environment` is set for kuv-register.
  [[nodiscard]] std::string installHosts(
      const std::map<std::string, std::string>& environment = {});
  // Firefox runs with this profile instead of a new one of the run's own.
  void useFirefoxProfile(std::filesystem::path profile) { firefoxProfile_ = std::move(profile); }
  // Every program of the run (the bridge stand-in, kuv-register, the browser
  // and so the hosts) runs as `uid`, a user who is not root, and the run's
  // HOME, bundle, profile and log become theirs. Call before anything starts.
  void runAs(uid_t uid);
  // Writes a manifest for another host program under `name`, where this
  // run's browser looks for it (e.g. a reference host to compare with).
  [[nodiscard]] std::string addHostManifest(const std::string& name,
                                            const std::filesystem::path& program) const;
  // Served by the report server as http://127.0.0.1:<port>/files/<name>.
  void serveFile(const std::string& name, std::string bytes);
  [[nodiscard]] std::string fileUrl(const std::string& name) const;
  // Starts the browser with the extension, which starts playing `steps`.
  [[nodiscard]] std::string launch(const std::vector<Step>& steps);
  // Waits until the extension reports that it has played every step.
  [[nodiscard]] std::string waitUntilDone(std::chrono::seconds timeout);
  // Closes the browser as a user would and waits for it to exit.
  [[nodiscard]] std::string close();

  // The outcome the extension reported per step name: {"reply": ...} or
  // {"error": "..."}; a repeated step has "milliseconds", "replies",
  // "differing" and the first "reply", or with `hosts` an array "hosts" of
  // those per host.
  [[nodiscard]] std::map<std::string, nlohmann::json> steps() const;
  // Host processes started from this run's copies that are still running,
  // as "pid path"; waits up to `grace` for them to go first.
  [[nodiscard]] std::vector<std::string> remainingHosts(std::chrono::seconds grace) const;

  [[nodiscard]] const std::filesystem::path& hostFolder() const { return hostFolder_; }
  [[nodiscard]] const std::filesystem::path& bundle() const { return bundle_; }
  // The end of the browser's own output, for failure messages.
  [[nodiscard]] std::string browserLogTail() const;

 private:
  struct ReportServer;
  [[nodiscard]] SpawnOptions asRunUser(SpawnOptions options) const;

  Browser browser_;
  std::filesystem::path root_;
  std::filesystem::path home_;
  std::filesystem::path hostFolder_;
  std::filesystem::path bundle_;
  std::filesystem::path firefoxProfile_;
  std::optional<uid_t> user_;
  std::unique_ptr<ReportServer> server_;
  std::unique_ptr<Subprocess> bridge_;
  std::unique_ptr<Subprocess> driver_;
};

}  // namespace kuv::test
