#pragma once

// Where each browser looks for native messaging host manifests. Chromium and
// the browsers built on it read the same manifest format from a folder of
// their own; Firefox reads its own format from another.

#include <filesystem>
#include <span>
#include <string_view>

namespace kuv::registration {

enum class BrowserFamily { Chromium, Firefox };
enum class Scope { User, System };
enum class HostPlatform { Linux, MacOS };

struct Browser {
  std::string_view id;  // as given to --browser
  std::string_view displayName;
  BrowserFamily family;
};

[[nodiscard]] std::span<const Browser> knownBrowsers();
[[nodiscard]] const Browser* findBrowser(std::string_view id);

// The folders per-user locations are built on.
struct UserFolders {
  std::filesystem::path home;
  std::filesystem::path configHome;  // XDG_CONFIG_HOME when absolute, else home/.config
};
[[nodiscard]] UserFolders currentUserFolders();

struct ManifestFolder {
  // The browser's own folder: when it is absent the browser is taken as not
  // installed (for this user), and nothing is written for it.
  std::filesystem::path browserFolder;
  // Where "<name>.json" goes; created when missing.
  std::filesystem::path manifestFolder;
};

[[nodiscard]] ManifestFolder manifestFolder(const Browser& browser, Scope scope,
                                            HostPlatform platform, const UserFolders& user);

[[nodiscard]] constexpr HostPlatform thisPlatform() {
#ifdef __APPLE__
  return HostPlatform::MacOS;
#else
  return HostPlatform::Linux;
#endif
}

}  // namespace kuv::registration
