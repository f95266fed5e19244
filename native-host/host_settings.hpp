#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kuv::host {

// The process-wide settings of kuv-native-host: made once at start-up, in this
// order, and read-only afterwards. The trace's lock lives with the trace itself
// (RuntimeTrace), beside the file it guards.
struct HostSettings {
  std::string hostVersion;                // pinnedAppVersion() or ""
  std::string appBase;                    // "http://127.0.0.1:18766"
  std::string legacyBase;                 // "http://127.0.0.1:18767"
  std::string requiredProtocol;           // "kuv-prepared-job-v1"
  std::string requiredBridgeAppVersion;   // "2.1"
  std::filesystem::path homeDirectory;    // the current user's home directory
  std::filesystem::path runtimeTraceURL;  // home + Library/Application Support/KUV/Diagnostics/...
  std::string programPath;                // argv[0] as the browser started us
};

// Start-up: pins the version first, then fills in the constants.
[[nodiscard]] HostSettings makeHostSettings(const std::string& programPath);
// The same with a version pinned earlier in the same connection.
[[nodiscard]] HostSettings makeHostSettings(const std::string& programPath,
                                            std::string hostVersion);

// The installed desktop application's bundle path, read from "app-path.txt"
// beside the program, or from the administrator's one in
// /etc/kuv-helpers when there is none; only when that path exists.
[[nodiscard]] std::optional<std::string> installedAppPath(const std::string& programPath);

// "CFBundleShortVersionString" of the bundle named by "app-path.txt".
[[nodiscard]] std::optional<std::string> pinnedAppVersion(const std::string& programPath);

// "CFBundleShortVersionString" of `bundle`/Contents/Info.plist; nothing when
// it has none (or an empty one).
[[nodiscard]] std::optional<std::string> bundleShortVersion(const std::filesystem::path& bundle);

}  // namespace kuv::host
