#include "register/browser_locations.hpp"

#include <array>
#include <cstdlib>

#include "platform/user_folders.hpp"

namespace kuv::registration {

namespace {

constexpr std::array kBrowsers{
    Browser{"chrome", "Google Chrome", BrowserFamily::Chromium},
    Browser{"chromium", "Chromium", BrowserFamily::Chromium},
    Browser{"brave", "Brave", BrowserFamily::Chromium},
    Browser{"edge", "Microsoft Edge", BrowserFamily::Chromium},
    Browser{"vivaldi", "Vivaldi", BrowserFamily::Chromium},
    Browser{"firefox", "Firefox", BrowserFamily::Firefox},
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

const Places& placesOf(const Browser& browser) {
  for (const auto& places : kPlaces) {
    if (places.id == browser.id) {
      return places;
    }
  }
  return kPlaces.front();  // unreachable: both tables list the same browsers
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
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && std::filesystem::path(config).is_absolute()) {
    folders.configHome = config;
  } else {
    folders.configHome = folders.home / ".config";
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
                               : std::filesystem::path(places.macSystem);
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

}  // namespace kuv::registration
