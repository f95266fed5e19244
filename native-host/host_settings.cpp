/*
 * Builds the host's settings and finds the desktop application they depend on. The look-ups start
 * from "app-path.txt", whose text names the application's bundle; the version then comes from that
 * bundle's Info.plist. A missing or unusable file ends in an empty optional, and makeHostSettings
 * turns an absent version into an empty string, so start-up itself goes on.
 */
#include "native-host/host_settings.hpp"

#include <fcntl.h>
#include <plist/plist.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/system_settings.hpp"
#include "platform/text_files.hpp"
#include "platform/user_folders.hpp"

namespace kuv::host {
namespace {

// Files read here are small; anything bigger is not what the application wrote.
constexpr std::size_t kMaxFileBytes = std::size_t{16} * 1024 * 1024;

// Steps shared by both look-ups: "app-path.txt" read as UTF-8 text and
// trimmed, from argv[0]'s directory (the user's own, through the links
// kuv-register makes) or else from the administrator's settings folder.
std::optional<std::string> appPathText(const std::string& programPath) {
  // The order is the precedence: the administrator's file is reached only when the one beside the
  // program cannot be read or is empty. A first file that names a bundle which no longer exists
  // still wins, as existence is not tested here.
  std::vector<std::filesystem::path> files;
  if (!programPath.empty()) {
    files.push_back(std::filesystem::path(programPath).parent_path() / "app-path.txt");
  }
  files.push_back(std::filesystem::path(platform::kSystemSettingsFolder) / "app-path.txt");
  for (const auto& file : files) {
    auto path = platform::readTrimmedTextFile(file, kMaxFileBytes);
    if (path && !path->empty()) {
      return path;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> installedAppPath(const std::string& programPath) {
  auto path = appPathText(programPath);
  if (!path) {
    return std::nullopt;
  }
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined counts as missing.
  if (!std::filesystem::exists(*path, ec)) {
    return std::nullopt;
  }
  return path;
}

std::optional<std::string> pinnedAppVersion(const std::string& programPath) {
  const auto path = appPathText(programPath);
  if (!path) {
    return std::nullopt;
  }
  return bundleShortVersion(*path);
}

std::optional<std::string> bundleShortVersion(const std::filesystem::path& bundle) {
  const auto bytes = platform::readRegularFile(bundle / "Contents" / "Info.plist", kMaxFileBytes);
  if (!bytes || bytes->empty()) {
    return std::nullopt;
  }
  plist_t root = nullptr;
  plist_from_memory(bytes->data(), static_cast<std::uint32_t>(bytes->size()), &root);
  // Takes ownership straight after parsing so that each return below frees the tree. If nothing
  // was parsed root is still null, and unique_ptr then skips plist_free.
  const std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
  if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) {
    return std::nullopt;
  }
  // Borrowed from root, so it must not be freed separately.
  plist_t member = plist_dict_get_item(root, "CFBundleShortVersionString");
  if (member == nullptr || plist_get_node_type(member) != PLIST_STRING) {
    return std::nullopt;
  }
  char* value = nullptr;
  plist_get_string_val(member, &value);
  // plist_get_string_val hands out an allocated copy, freed here; the std::string returned below
  // is built before that happens.
  const std::unique_ptr<char, void (*)(void*)> valueOwner(value, std::free);
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  return std::string(value);
}

HostSettings makeHostSettings(const std::string& programPath) {
  return makeHostSettings(programPath, pinnedAppVersion(programPath).value_or(""));
}

HostSettings makeHostSettings(const std::string& programPath, std::string hostVersion) {
  HostSettings settings;
  settings.hostVersion = std::move(hostVersion);
  settings.appBase = "http://127.0.0.1:18766";
  settings.legacyBase = "http://127.0.0.1:18767";
  settings.requiredProtocol = "kuv-prepared-job-v1";
  settings.requiredBridgeAppVersion = "2.1";
  settings.homeDirectory = platform::currentHomeDirectory();
  settings.runtimeTraceURL = settings.homeDirectory / "Library" / "Application Support" / "KUV" /
                             "Diagnostics" / "runtime-transport-trace.log";
  settings.programPath = programPath;
  return settings;
}

}  // namespace kuv::host
