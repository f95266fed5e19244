#include "register/browser_locations.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/user_folders.hpp"

namespace kuv::registration {

namespace fs = std::filesystem;

namespace {

constexpr std::array kBrowsers{
    Browser{"chrome",
            "Google Chrome",
            BrowserFamily::Chromium,
            {"google-chrome", "google-chrome-stable"},
            "/opt/google/chrome/google-chrome",
            "com.google.Chrome",
            "config/google-chrome/NativeMessagingHosts",
            ""},
    Browser{"chromium",
            "Chromium",
            BrowserFamily::Chromium,
            {"chromium", "chromium-browser"},
            "",
            "org.chromium.Chromium",
            "config/chromium/NativeMessagingHosts",
            "chromium"},
    Browser{"brave",
            "Brave",
            BrowserFamily::Chromium,
            {"brave-browser", "brave"},
            "/opt/brave.com/brave/brave-browser",
            "com.brave.Browser",
            "config/BraveSoftware/Brave-Browser/NativeMessagingHosts",
            "brave"},
    Browser{"edge",
            "Microsoft Edge",
            BrowserFamily::Chromium,
            {"microsoft-edge", "microsoft-edge-stable"},
            "/opt/microsoft/msedge/microsoft-edge",
            "com.microsoft.Edge",
            "config/microsoft-edge/NativeMessagingHosts",
            ""},
    Browser{"vivaldi",
            "Vivaldi",
            BrowserFamily::Chromium,
            {"vivaldi", "vivaldi-stable"},
            "/opt/vivaldi/vivaldi",
            "com.vivaldi.Vivaldi",
            "config/vivaldi/NativeMessagingHosts",
            ""},
    Browser{"firefox",
            "Firefox",
            BrowserFamily::Firefox,
            {"firefox", "firefox-esr"},
            "/opt/firefox/firefox",
            "org.mozilla.firefox",
            ".mozilla/native-messaging-hosts",
            "firefox"},
};

// Each browser's folder, relative to the base its row names, and the name of
// the manifest folder inside it.
struct Places {
  std::string_view id;
  std::string_view linuxUser;  // below the XDG config folder (Firefox: below home)
  std::string_view linuxSystem;
  std::string_view macUser;  // below ~/Library/Application Support
  std::string_view macSystem;
};

constexpr std::array kPlaces{
    Places{"chrome", "google-chrome", "/etc/opt/chrome", "Google/Chrome", "/Library/Google/Chrome"},
    Places{"chromium", "chromium", "/etc/chromium", "Chromium",
           "/Library/Application Support/Chromium"},
    Places{"brave", "BraveSoftware/Brave-Browser", "/etc/brave", "BraveSoftware/Brave-Browser",
           "/Library/Application Support/BraveSoftware/Brave-Browser"},
    Places{"edge", "microsoft-edge", "/etc/opt/edge", "Microsoft Edge", "/Library/Microsoft/Edge"},
    Places{"vivaldi", "vivaldi", "/etc/opt/vivaldi", "Vivaldi",
           "/Library/Application Support/Vivaldi"},
    Places{"firefox", ".mozilla", "/usr/lib/mozilla", "Mozilla",
           "/Library/Application Support/Mozilla"},
};

// Where Snap and Flatpak put the commands of installed apps, whether or not
// they are on this PATH.
constexpr std::string_view kSnapCommands = "/snap/bin";
constexpr std::string_view kSystemFlatpakCommands = "/var/lib/flatpak/exports/bin";

const Places& placesOf(const Browser& browser) {
  for (const auto& places : kPlaces) {
    if (places.id == browser.id) {
      return places;
    }
  }
  return kPlaces.front();  // unreachable: both tables list the same browsers
}

fs::path absoluteEnvironmentPath(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') {
    return {};  // relative values are to be ignored
  }
  return value;
}

bool pathExists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool isExecutableFile(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// The first of the browser's programs found in PATH or where its vendor installs it.
fs::path installedProgram(const Browser& browser, const UserFolders& user) {
  for (const auto& directory : user.programPath) {
    for (const auto name : browser.programs) {
      if (!name.empty() && isExecutableFile(directory / name)) {
        return directory / name;
      }
    }
  }
  if (!browser.vendorProgram.empty() && isExecutableFile(browser.vendorProgram)) {
    return browser.vendorProgram;
  }
  return {};
}

// The first of `candidates` that exists.
fs::path firstExisting(std::initializer_list<fs::path> candidates) {
  for (const auto& candidate : candidates) {
    if (!candidate.empty() && pathExists(candidate)) {
      return candidate;
    }
  }
  return {};
}

}  // namespace

std::span<const Browser> knownBrowsers() {
  return kBrowsers;
}

const Browser* findBrowser(std::string_view id) {
  for (const auto& browser : kBrowsers) {
    if (browser.id == id) {
      return &browser;
    }
  }
  return nullptr;
}

UserFolders currentUserFolders() {
  UserFolders folders;
  folders.home = platform::currentHomeDirectory();
  folders.configHome = absoluteEnvironmentPath("XDG_CONFIG_HOME");
  if (folders.configHome.empty()) {
    folders.configHome = folders.home / ".config";
  }
  folders.dataHome = absoluteEnvironmentPath("XDG_DATA_HOME");
  if (folders.dataHome.empty()) {
    folders.dataHome = folders.home / ".local/share";
  }
  if (const char* path = std::getenv("PATH"); path != nullptr) {
    const std::string_view entries(path);
    std::size_t start = 0;
    while (start <= entries.size()) {
      const auto end = std::min(entries.find(':', start), entries.size());
      const auto entry = entries.substr(start, end - start);
      // An empty or relative entry means the current folder: not a place browsers live.
      if (entry.starts_with('/')) {
        folders.programPath.emplace_back(entry);
      }
      start = end + 1;
    }
  }
  return folders;
}

ManifestFolder manifestFolder(const Browser& browser, Scope scope, HostPlatform platform,
                              const UserFolders& user) {
  const auto& places = placesOf(browser);
  const bool firefox = browser.family == BrowserFamily::Firefox;
  ManifestFolder folder;
  if (platform == HostPlatform::MacOS) {
    folder.browserFolder = scope == Scope::User
                               ? user.home / "Library/Application Support" / places.macUser
                               : fs::path(places.macSystem);
    folder.manifestFolder = folder.browserFolder / "NativeMessagingHosts";
    return folder;
  }
  if (scope == Scope::User) {
    folder.browserFolder = (firefox ? user.home : user.configHome) / places.linuxUser;
    folder.manifestFolder =
        folder.browserFolder / (firefox ? "native-messaging-hosts" : "NativeMessagingHosts");
  } else {
    folder.browserFolder = places.linuxSystem;
    folder.manifestFolder = folder.browserFolder / "native-messaging-hosts";
  }
  return folder;
}

std::vector<BrowserInstall> findInstalls(const Browser& browser, const UserFolders& user) {
  std::vector<BrowserInstall> installs;
  const auto ordinaryFolder =
      manifestFolder(browser, Scope::User, HostPlatform::Linux, user).manifestFolder;
  const bool firefox = browser.family == BrowserFamily::Firefox;

  // A profile folder of either Firefox layout, or the program installed and
  // not started yet: the browser reads the manifest folder when it starts.
  const auto profile =
      firefox
          ? firstExisting({user.home / ".mozilla", user.configHome / "mozilla"})
          : firstExisting(
                {manifestFolder(browser, Scope::User, HostPlatform::Linux, user).browserFolder});
  const auto trace = profile.empty() ? installedProgram(browser, user) : profile;
  if (!trace.empty()) {
    installs.push_back({&browser, Packaging::Ordinary, trace, ordinaryFolder, {}});
  }

  if (!browser.snapName.empty()) {
    const auto snap = firstExisting(
        {user.home / "snap" / browser.snapName, fs::path(kSnapCommands) / browser.snapName});
    if (!snap.empty()) {
      // Snap Firefox asks the desktop's WebExtensions portal, which reads the
      // ordinary folder and starts the host outside the sandbox; a Snap of
      // the Chromium family starts hosts inside its confinement, where the
      // installed ones cannot run.
      installs.push_back(
          {&browser, Packaging::Snap, snap, firefox ? ordinaryFolder : fs::path(), {}});
    }
  }

  if (!browser.flatpakApp.empty()) {
    const auto appFolder = user.home / ".var/app" / browser.flatpakApp;
    const auto flatpak =
        firstExisting({appFolder, user.dataHome / "flatpak/exports/bin" / browser.flatpakApp,
                       fs::path(kSystemFlatpakCommands) / browser.flatpakApp});
    if (!flatpak.empty()) {
      installs.push_back({&browser, Packaging::Flatpak, flatpak,
                          appFolder / browser.flatpakManifestFolder, appFolder});
    }
  }
  return installs;
}

std::string installLabel(const BrowserInstall& install) {
  std::string label(install.browser->id);
  switch (install.packaging) {
    case Packaging::Ordinary:
      break;
    case Packaging::Snap:
      label += " (Snap)";
      break;
    case Packaging::Flatpak:
      label += " (Flatpak " + std::string(install.browser->flatpakApp) + ")";
      break;
  }
  return label;
}

}  // namespace kuv::registration
