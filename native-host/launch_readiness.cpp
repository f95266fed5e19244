/*
 * Finds out whether the desktop application and its private bridge answer, and starts or repairs
 * them. The public service's hello and the private bridge's status are separate probes:
 * ensureKUVProcessReady launches the application and polls the first, while repairRunningKUVBridge
 * asks a running application for a restart and polls the second. Settings and the application's
 * path are read from disk at each use, so a change takes effect while the host keeps running.
 */
#include "native-host/launch_readiness.hpp"

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/json_value.hpp"
#include "platform/text_files.hpp"

namespace kuv::host {
namespace {

// Far above any real settings file; a larger one is treated as unreadable
// rather than parsed into memory.
constexpr std::size_t kMaxSettingsBytes = 1 << 20;

bool isTrue(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  // The type is tested before get, which would throw on a mismatch; the text "true" or the number
  // 1 does not count.
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

bool isText(const nlohmann::json& object, const char* key, const std::string& expected) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// A JSON number whose integer value (fraction dropped) is `expected`.
bool isIntegerValue(const nlohmann::json& object, const char* key, long expected) {
  const auto it = object.find(key);
  if (it == object.end()) {
    return false;
  }
  if (it->is_number_integer()) {
    // The parser stores non-negative integers as unsigned and negative ones as signed, hence the
    // split.
    return it->is_number_unsigned()
               ? it->get<std::uint64_t>() == static_cast<std::uint64_t>(expected)
               : it->get<std::int64_t>() == expected;
  }
  if (it->is_number_float()) {
    const double value = it->get<double>();
    // 18767.0 and 18767.9 both match 18767; 18768.0 does not.
    return std::isfinite(value) && std::trunc(value) == static_cast<double>(expected);
  }
  return false;
}

void sleepSeconds(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace

std::string ReadinessCheck::describe() const {
  if (ready) return "ready";
  // Tested before the status, which is 0 when no answer came and would otherwise read as "http-0".
  if (failure != platform::HttpFailure::none) return std::string(failureName(failure));
  if (status != 200) return "http-" + std::to_string(status);
  return "unexpectedAnswer";
}

bool settingsFlag(const std::filesystem::path& settingsFile, const std::string& member) {
  const auto bytes = platform::readRegularFile(settingsFile, kMaxSettingsBytes);
  if (!bytes) {
    return true;
  }
  const auto parsed = platform::jsonValue(*bytes);
  if (!parsed || !parsed->is_object()) {
    return true;
  }
  const auto it = parsed->find(member);
  if (it == parsed->end() || !it->is_boolean()) {
    return true;
  }
  return it->get<bool>();
}

std::vector<std::string> launchArguments(const std::optional<std::string>& appPath, bool front) {
  // With no path and front false the result is -g, -b and the identifier, in that order.
  std::vector<std::string> arguments;
  if (!front) {
    arguments.emplace_back("-g");
  }
  if (appPath) {
    arguments.push_back(*appPath);
  } else {
    arguments.emplace_back("-b");
    arguments.emplace_back(kBundleIdentifier);
  }
  return arguments;
}

LaunchReadiness::LaunchReadiness(const HostSettings& settings, BridgeClient& bridge,
                                 platform::AppOpener& opener)
    : settings_(settings), bridge_(bridge), opener_(opener) {}

std::filesystem::path LaunchReadiness::settingsFile() const {
  return settings_.homeDirectory / "Library/Application Support/KUV/settings.json";
}

bool LaunchReadiness::browserLaunchAllowed() const {
  return settingsFlag(settingsFile(), "launchFromBrowser");
}

bool LaunchReadiness::browserBringToFront() const {
  return settingsFlag(settingsFile(), "bringToFrontOnBrowserDownload");
}

void LaunchReadiness::launchKUV() {
  const bool front = browserBringToFront();
  // Gives nothing for a path that no longer exists, so a moved application is looked up by its
  // identifier instead.
  const auto path = installedAppPath(settings_.programPath);
  opener_.open(launchArguments(path, front));
}

bool LaunchReadiness::appProcessReady(double timeout) {
  const auto result =
      bridge_.request(BridgeRoute::publicService, "v1/hello", std::nullopt, std::nullopt, timeout);
  if (!result || result->status != 200) {
    return false;
  }
  const nlohmann::json hello = platform::jsonObject(result->body);
  // Both versions are compared as exact text: an application reporting 2.1.0 is not ready.
  return isTrue(hello, "ok") && isText(hello, "protocolVersion", settings_.requiredProtocol) &&
         isText(hello, "appVersion", settings_.requiredBridgeAppVersion);
}

ReadinessCheck LaunchReadiness::expectedKUVReady(double timeout) {
  const auto result =
      bridge_.request(BridgeRoute::privateBridge, "status", std::nullopt, std::nullopt, timeout);
  if (!result) {
    return {false, result.failure(), 0};
  }
  if (result->status != 200) {
    return {false, platform::HttpFailure::none, result->status};
  }
  const nlohmann::json status = platform::jsonObject(result->body);
  // An answer that reports another port is not ready, and describe() then calls it
  // "unexpectedAnswer".
  const bool ready = isTrue(status, "ok") &&
                     isText(status, "protocolVersion", settings_.requiredProtocol) &&
                     isIntegerValue(status, "nativePort", kPrivateBridgePort);
  return {ready, platform::HttpFailure::none, result->status};
}

// Launches without asking browserLaunchAllowed; that decision is the caller's. After the launch
// the sleeps alone take up to 6 s (24 times 0.25), and probes that each last their full 0.6 s
// bring the polling to 20.4 s.
bool LaunchReadiness::ensureKUVProcessReady() {
  if (appProcessReady(0.8)) {
    return true;
  }
  launchKUV();
  for (int attempt = 0; attempt < 24; ++attempt) {
    sleepSeconds(0.25);
    if (appProcessReady(0.6)) {
      return true;
    }
  }
  return false;
}

bool LaunchReadiness::repairRunningKUVBridge() {
  const auto hello =
      bridge_.request(BridgeRoute::publicService, "v1/hello", std::nullopt, std::nullopt, 0.8);
  // Looser than appProcessReady: neither protocol nor application version is compared, so an
  // application of another version can still be asked to restart its bridge.
  if (!hello || hello->status != 200 || !isTrue(platform::jsonObject(hello->body), "ok")) {
    return false;
  }
  const auto restart = bridge_.request(BridgeRoute::publicService, "v1/restart-browser-bridge",
                                       std::string("POST"), std::string("{}"), 1.2);
  if (!restart || restart->status < 200 || restart->status > 299 ||
      !isTrue(platform::jsonObject(restart->body), "ok")) {
    return false;
  }
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Sleeps before each probe to give the restart time to take hold; 20 rounds of 0.1 s plus a
    // full 0.5 s probe come to 12 s.
    sleepSeconds(0.1);
    if (expectedKUVReady(0.5)) {
      return true;
    }
  }
  return false;
}

}  // namespace kuv::host
