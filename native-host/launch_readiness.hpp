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

// Whether the desktop application is running and which of its bridges answers,
// and starting it when the user allows it. Every call blocks the caller,
// sleeps included; nothing is remembered between calls.
class LaunchReadiness {
 public:
  LaunchReadiness(const HostSettings& settings, BridgeClient& bridge, platform::AppOpener& opener);

  [[nodiscard]] bool browserLaunchAllowed() const;
  [[nodiscard]] bool browserBringToFront() const;

  // Returns after the opener has finished, or after about 3 s with the opener
  // terminated.
  void launchKUV();

  // The public service answers the handshake as the expected application.
  [[nodiscard]] bool appProcessReady(double timeout = 0.8);
  // The private bridge answers its status check as the expected bridge.
  [[nodiscard]] bool expectedKUVReady(double timeout);
  // Ready now, or launched and ready within 24 polls.
  [[nodiscard]] bool ensureKUVProcessReady();
  // Asks a running application to restart its private bridge, then waits for it.
  [[nodiscard]] bool repairRunningKUVBridge();

 private:
  [[nodiscard]] std::filesystem::path settingsFile() const;

  const HostSettings& settings_;
  BridgeClient& bridge_;
  platform::AppOpener& opener_;
};

}  // namespace kuv::host
