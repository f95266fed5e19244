#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native-host/bridge_client.hpp"
#include "native-host/host_settings.hpp"
#include "platform/app_opener.hpp"

namespace kuv::host {

inline constexpr std::string_view kBundleIdentifier = "com.tamsory.kuv";
inline constexpr long kPrivateBridgePort = 18767;

// A boolean member of the desktop application's settings file, read afresh:
// true unless the file holds a JSON object whose member is the JSON value
// false. A missing, unreadable, oversized or malformed file (a directory, a
// symlink loop, garbage) counts as true.
[[nodiscard]] bool settingsFlag(const std::filesystem::path& settingsFile,
                                const std::string& member);

// The opener's arguments: the bundle path when known, else "-b" and the bundle
// identifier; preceded by "-g" unless the application is to come to the front.
[[nodiscard]] std::vector<std::string> launchArguments(const std::optional<std::string>& appPath,
                                                       bool front);

// The outcome of a readiness check: ready or not, and for the trace why not.
struct ReadinessCheck {
  bool ready = false;
  platform::HttpFailure failure = platform::HttpFailure::none;  // none: an answer came
  long status = 0;                                              // that answer's status

  explicit operator bool() const { return ready; }
  // "ready", the failure kind ("timedOut", "couldNotConnect", "notSent", ...),
  // "http-503" for another status, or "unexpectedAnswer". Short enough that
  // the trace's redaction of long token-like runs leaves it readable.
  [[nodiscard]] std::string describe() const;
};

// Whether the desktop application is running and which of its bridges answers,
// and starting it when the user allows it. Every call blocks the caller,
// sleeps included; nothing is remembered between calls.
class LaunchReadiness {
 public:
  LaunchReadiness(const HostSettings& settings, BridgeClient& bridge, platform::AppOpener& opener);

  // `browserLaunchAllowed`: the user lets the browser start the application
  // (settings "launchFromBrowser"; anything but the JSON value false allows).
  [[nodiscard]] bool browserLaunchAllowed() const;
  // `browserBringToFront`: a started application comes to the front
  // (settings "bringToFrontOnBrowserDownload", same reading).
  [[nodiscard]] bool browserBringToFront() const;

  // `launchKUV`: the opener starts the application, by bundle path when one
  // is installed, else by bundle identifier. Returns after the opener has
  // finished, or after about 3 s with the opener terminated.
  void launchKUV();

  // `appProcessReady`: the public service's handshake answers OK, for this
  // protocol, from application version 2.1.
  [[nodiscard]] bool appProcessReady(double timeout = 0.8);
  // `expectedKUVReady`: the private bridge's status answers OK, for this
  // protocol, on port 18767.
  [[nodiscard]] ReadinessCheck expectedKUVReady(double timeout);
  // `ensureKUVProcessReady`: the public service is ready now, or the
  // application is launched and becomes ready within 24 polls.
  [[nodiscard]] bool ensureKUVProcessReady();
  // `repairRunningKUVBridge`: a running application accepts a restart of its
  // private bridge, and the private bridge becomes ready within 20 polls.
  [[nodiscard]] bool repairRunningKUVBridge();

 private:
  [[nodiscard]] std::filesystem::path settingsFile() const;

  const HostSettings& settings_;
  BridgeClient& bridge_;
  platform::AppOpener& opener_;
};

}  // namespace kuv::host
