/*
 * Holds the table of supported browsers and turns its entries into real folders for a given user.
 * ownFolder() builds one browser's manifest folder from the table and the user's base folders,
 * manifestFolders() adds the folder of a browser it once shared with, and findInstalls() looks on
 * disk for traces of an ordinary, Snap or Flatpak install and pairs each with the place its
 * manifests go. Nothing is created or changed here; the results are plain paths for the caller to
 * act on.
 */
#include "register/browser_locations.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include "platform/user_folders.hpp"

namespace kuv::registration {

namespace fs = std::filesystem;

namespace {

// An empty string means the browser has no such place or name, and the code below tests for it
// before building a path. `alsoReadsFoldersOf` must be the id of another entry, since an unknown
// id is silently ignored by manifestFolders(). Ids must stay unique because findBrowser() returns
// the first match. Designated initializers have to follow the order in which the fields are
// declared.
constexpr std::array kBrowsers{
    Browser{.id = "chrome",
            .displayName = "Google Chrome",
            .family = BrowserFamily::Chromium,
            .programs = {"google-chrome", "google-chrome-stable"},
            .vendorProgram = "/opt/google/chrome/google-chrome",
            .linuxUser = "google-chrome",
            .linuxSystem = "/etc/opt/chrome",
            .macUser = "Google/Chrome",
            .macSystem = "/Library/Google/Chrome",
            .flatpakApp = "com.google.Chrome",
            .flatpakManifestFolder = "config/google-chrome/NativeMessagingHosts",
            .flatpakPersistent = "",
            .snapName = "",
            .alsoReadsFoldersOf = "",
            .reported = false},
    Browser{.id = "chromium",
            .displayName = "Chromium",
            .family = BrowserFamily::Chromium,
            .programs = {"chromium", "chromium-browser"},
            .vendorProgram = "",
            .linuxUser = "chromium",
            .linuxSystem = "/etc/chromium",
            .macUser = "Chromium",
            .macSystem = "/Library/Application Support/Chromium",
            .flatpakApp = "org.chromium.Chromium",
            .flatpakManifestFolder = "config/chromium/NativeMessagingHosts",
            .flatpakPersistent = "",
            .snapName = "chromium",
            .alsoReadsFoldersOf = "",
            .reported = false},
    Browser{.id = "brave",
            .displayName = "Brave",
            .family = BrowserFamily::Chromium,
            .programs = {"brave-browser", "brave"},
            .vendorProgram = "/opt/brave.com/brave/brave-browser",
            .linuxUser = "BraveSoftware/Brave-Browser",
            .linuxSystem = "/etc/brave",
            .macUser = "BraveSoftware/Brave-Browser",
            .macSystem = "/Library/Application Support/BraveSoftware/Brave-Browser",
            .flatpakApp = "com.brave.Browser",
            .flatpakManifestFolder = "config/BraveSoftware/Brave-Browser/NativeMessagingHosts",
            .flatpakPersistent = "",
            .snapName = "brave",
            .alsoReadsFoldersOf = "",
            .reported = false},
    Browser{.id = "edge",
            .displayName = "Microsoft Edge",
            .family = BrowserFamily::Chromium,
            .programs = {"microsoft-edge", "microsoft-edge-stable"},
            .vendorProgram = "/opt/microsoft/msedge/microsoft-edge",
            .linuxUser = "microsoft-edge",
            .linuxSystem = "/etc/opt/edge",
            .macUser = "Microsoft Edge",
            .macSystem = "/Library/Microsoft/Edge",
            .flatpakApp = "com.microsoft.Edge",
            .flatpakManifestFolder = "config/microsoft-edge/NativeMessagingHosts",
            .flatpakPersistent = "",
            .snapName = "",
            .alsoReadsFoldersOf = "",
            .reported = false},
    Browser{.id = "vivaldi",
            .displayName = "Vivaldi",
            .family = BrowserFamily::Chromium,
            .programs = {"vivaldi", "vivaldi-stable"},
            .vendorProgram = "/opt/vivaldi/vivaldi",
            .linuxUser = "vivaldi",
            .linuxSystem = "/etc/opt/vivaldi",
            .macUser = "Vivaldi",
            .macSystem = "/Library/Application Support/Vivaldi",
            .flatpakApp = "com.vivaldi.Vivaldi",
            .flatpakManifestFolder = "config/vivaldi/NativeMessagingHosts",
            .flatpakPersistent = "",
            .snapName = "",
            .alsoReadsFoldersOf = "",
            .reported = false},
    Browser{.id = "firefox",
            .displayName = "Firefox",
            .family = BrowserFamily::Firefox,
            .programs = {"firefox", "firefox-esr"},
            .vendorProgram = "/opt/firefox/firefox",
            .linuxUser = ".mozilla",
            .linuxSystem = "/usr/lib/mozilla",
            .macUser = "Mozilla",
            .macSystem = "/Library/Application Support/Mozilla",
            .flatpakApp = "org.mozilla.firefox",
            .flatpakManifestFolder = ".mozilla/native-messaging-hosts",
            .flatpakPersistent = ".mozilla",
            .snapName = "firefox",
            .alsoReadsFoldersOf = "",
            .reported = false},
    // The forks below read folders of their own; where each looks comes from
    // what their users report and is not confirmed here (`--check` proves it
    // on the user's machine).
    // LibreWolf read Firefox's folders until version 138, its own since.
    Browser{.id = "librewolf",
            .displayName = "LibreWolf",
            .family = BrowserFamily::Firefox,
            .programs = {"librewolf", ""},
            .vendorProgram = "",
            .linuxUser = ".librewolf",
            .linuxSystem = "/usr/lib/librewolf",
            .macUser = "",
            .macSystem = "",
            .flatpakApp = "io.gitlab.librewolf-community",
            .flatpakManifestFolder = ".librewolf/native-messaging-hosts",
            .flatpakPersistent = ".librewolf",
            .snapName = "",
            .alsoReadsFoldersOf = "firefox",
            .reported = true},
    Browser{.id = "waterfox",
            .displayName = "Waterfox",
            .family = BrowserFamily::Firefox,
            .programs = {"waterfox", ""},
            .vendorProgram = "",
            .linuxUser = ".waterfox",
            .linuxSystem = "",
            .macUser = "",
            .macSystem = "",
            .flatpakApp = "",
            .flatpakManifestFolder = "",
            .flatpakPersistent = "",
            .snapName = "",
            .alsoReadsFoldersOf = "",
            .reported = true},
    Browser{.id = "floorp",
            .displayName = "Floorp",
            .family = BrowserFamily::Firefox,
            .programs = {"floorp", ""},
            .vendorProgram = "",
            .linuxUser = ".floorp",
            .linuxSystem = "",
            .macUser = "",
            .macSystem = "",
            .flatpakApp = "",
            .flatpakManifestFolder = "",
            .flatpakPersistent = "",
            .snapName = "",
            .alsoReadsFoldersOf = "",
            .reported = true},
    // Zen builds have read ~/.zen or Firefox's ~/.mozilla, depending on the version.
    Browser{.id = "zen",
            .displayName = "Zen",
            .family = BrowserFamily::Firefox,
            .programs = {"zen", "zen-browser"},
            .vendorProgram = "",
            .linuxUser = ".zen",
            .linuxSystem = "/usr/lib/zen",
            .macUser = "",
            .macSystem = "",
            .flatpakApp = "app.zen_browser.zen",
            .flatpakManifestFolder = ".zen/native-messaging-hosts",
            .flatpakPersistent = ".zen",
            .snapName = "",
            .alsoReadsFoldersOf = "firefox",
            .reported = true},
    Browser{.id = "thorium",
            .displayName = "Thorium",
            .family = BrowserFamily::Chromium,
            .programs = {"thorium-browser", "thorium"},
            .vendorProgram = "/opt/chromium.org/thorium/thorium-browser",
            .linuxUser = "thorium",
            .linuxSystem = "/etc/thorium",
            .macUser = "",
            .macSystem = "",
            .flatpakApp = "",
            .flatpakManifestFolder = "",
            .flatpakPersistent = "",
            .snapName = "",
            .alsoReadsFoldersOf = "",
            .reported = true},
    // Packaged natively it is Chromium, folders and all; as a Flatpak it is an
    // app of its own, which keeps Chromium's folder inside its sandbox.
    Browser{.id = "ungoogled-chromium",
            .displayName = "ungoogled-chromium",
            .family = BrowserFamily::Chromium,
            .programs = {"", ""},
            .vendorProgram = "",
            .linuxUser = "",
            .linuxSystem = "",
            .macUser = "",
            .macSystem = "",
            .flatpakApp = "io.github.ungoogled_software.ungoogled_chromium",
            .flatpakManifestFolder = "config/chromium/NativeMessagingHosts",
            .flatpakPersistent = "",
            .snapName = "",
            .alsoReadsFoldersOf = "",
            .reported = true},
};

// Where Snap and Flatpak put the commands of installed apps, whether or not
// they are on this PATH.
constexpr std::string_view kSnapCommands = "/snap/bin";
constexpr std::string_view kSystemFlatpakCommands = "/var/lib/flatpak/exports/bin";

fs::path absoluteEnvironmentPath(const char* name) {
  const char* value = std::getenv(name);
  // The test of the first character also covers a variable set to an empty string, whose first
  // character is the terminating zero. Callers see an empty path in each of these cases and use
  // their default.
  if (value == nullptr || value[0] != '/') {
    return {};  // relative values are to be ignored
  }
  return value;
}

bool pathExists(const fs::path& path) {
  // The overload with an error code does not throw, so a path that cannot be examined, for example
  // below a folder without search permission, counts as absent.
  std::error_code ec;
  return fs::exists(path, ec);
}

// The first of the browser's programs found in PATH or where its vendor installs it.
fs::path installedProgram(const Browser& browser, const UserFolders& user) {
  // The order of PATH wins over the order of the names: with chromium-browser in the first
  // directory and chromium in the second, the result is chromium-browser from the first.
  for (const auto& directory : user.programPath) {
    for (const auto name : browser.programs) {
      // The array has two fixed slots, so a browser with one program name leaves the other empty,
      // and that slot is skipped.
      if (!name.empty() && isExecutableFile(directory / name)) {
        return directory / name;
      }
    }
  }
  // Tried last, for a vendor's own folder under /opt that is not on this user's PATH.
  if (!browser.vendorProgram.empty() && isExecutableFile(browser.vendorProgram)) {
    return browser.vendorProgram;
  }
  return {};
}

// The first of `candidates` that exists.
fs::path firstExisting(std::initializer_list<fs::path> candidates) {
  // The order of the candidates is their precedence, and the one returned becomes the trace that
  // is kept for the install. Empty candidates are skipped.
  for (const auto& candidate : candidates) {
    if (!candidate.empty() && pathExists(candidate)) {
      return candidate;
    }
  }
  return {};
}

}  // namespace

std::span<const Browser> knownBrowsers() {
  // The span refers to the constant table, so it stays valid for the whole run of the program.
  return kBrowsers;
}

// The match is exact and respects case: "firefox" is found, "Firefox" gives null. The pointer
// leads into the constant table, so it can be kept, as BrowserInstall does, and must not be
// deleted.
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
    // For "/usr/bin::/bin" (14 characters) the entries are 0 to 8, the empty one at 9, and 10 to
    // 14; `start` then becomes 15 and the loop ends. `<=` lets `start` equal the size after a
    // trailing colon, where substr() still gives a valid empty entry.
    while (start <= entries.size()) {
      // find() returns npos for the last entry, which has no colon after it; min() brings that
      // down to the end of the text.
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

namespace {

// The browser's own folder for `scope`, when it has one there.
std::optional<ManifestFolder> ownFolder(const Browser& browser, Scope scope, HostPlatform platform,
                                        const UserFolders& user) {
  const bool firefox = browser.family == BrowserFamily::Firefox;
  ManifestFolder folder;
  if (platform == HostPlatform::MacOS) {
    const auto own = scope == Scope::User ? browser.macUser : browser.macSystem;
    // Without this test an empty name would yield the base folder itself, which is there for
    // nearly every user and would make the browser look present. The Linux branches below test for
    // the same reason.
    if (own.empty()) {
      return std::nullopt;
    }
    folder.browserFolder = scope == Scope::User
                               ? user.home / "Library/Application Support" / browser.macUser
                               : fs::path(browser.macSystem);
    // On macOS both families use this one spelling of the folder name; only on Linux does it
    // depend on family and scope.
    folder.manifestFolder = folder.browserFolder / "NativeMessagingHosts";
    return folder;
  }
  if (scope == Scope::User) {
    if (browser.linuxUser.empty()) {
      return std::nullopt;
    }
    // For a user with home /home/u and default settings, Firefox gets
    // /home/u/.mozilla/native-messaging-hosts and Chrome gets
    // /home/u/.config/google-chrome/NativeMessagingHosts. XDG_CONFIG_HOME moves the second but not
    // the first.
    folder.browserFolder = (firefox ? user.home : user.configHome) / browser.linuxUser;
    folder.manifestFolder =
        folder.browserFolder / (firefox ? "native-messaging-hosts" : "NativeMessagingHosts");
  } else {
    if (browser.linuxSystem.empty()) {
      return std::nullopt;
    }
    folder.browserFolder = browser.linuxSystem;
    // For every user both families take the lower-case name, so Chrome gets
    // /etc/opt/chrome/native-messaging-hosts.
    folder.manifestFolder = folder.browserFolder / "native-messaging-hosts";
  }
  return folder;
}

}  // namespace

std::vector<ManifestFolder> manifestFolders(const Browser& browser, Scope scope,
                                            HostPlatform platform, const UserFolders& user) {
  std::vector<ManifestFolder> folders;
  const auto own = ownFolder(browser, scope, platform, user);
  // The browser's own folder has to stay first: findInstalls() takes front() as the ordinary
  // folder and as the place to look for a profile.
  if (own) {
    folders.push_back(*own);
  }
  const Browser* other =
      browser.alsoReadsFoldersOf.empty() ? nullptr : findBrowser(browser.alsoReadsFoldersOf);
  if (other != nullptr && platform == HostPlatform::Linux) {
    if (auto earlier = ownFolder(*other, scope, platform, user)) {
      // Whether the browser is there is still told by its own folder.
      if (own) {
        // For LibreWolf the second entry pairs manifests in ~/.mozilla/native-messaging-hosts with
        // the browser folder ~/.librewolf. If it kept ~/.mozilla, having Firefox alone would make
        // LibreWolf look installed.
        earlier->browserFolder = own->browserFolder;
      }
      folders.push_back(*earlier);
    }
  }
  return folders;
}

std::vector<BrowserInstall> findInstalls(const Browser& browser, const UserFolders& user) {
  std::vector<BrowserInstall> installs;
  const auto folders = manifestFolders(browser, Scope::User, HostPlatform::Linux, user);
  const auto ordinaryFolder = folders.empty() ? fs::path() : folders.front().manifestFolder;
  const bool firefox = browser.family == BrowserFamily::Firefox;

  // A profile folder of either Firefox layout (~/.mozilla, or below the XDG
  // config folder without the dot), or the program installed and not started
  // yet: the browser reads the manifest folder when it starts.
  if (!folders.empty()) {
    const auto& own = folders.front().browserFolder;
    // The bool from starts_with() serves as the number of characters to drop: ".mozilla" loses 1
    // and becomes "mozilla", giving ~/.config/mozilla as the second place to look for a profile.
    const auto xdgName = std::string(browser.linuxUser).substr(browser.linuxUser.starts_with('.'));
    const auto profile =
        firefox ? firstExisting({own, user.configHome / xdgName}) : firstExisting({own});
    // A profile is preferred as the trace; PATH and the vendor's folder are searched only when
    // there is none.
    const auto trace = profile.empty() ? installedProgram(browser, user) : profile;
    if (!trace.empty()) {
      // One entry per folder, all with the same trace: LibreWolf found once gives two installs,
      // one for its own manifest folder and one for Firefox's. Callers must therefore not count
      // entries as separate copies of the browser.
      for (const auto& folder : folders) {
        installs.push_back({&browser, Packaging::Ordinary, trace, folder.manifestFolder, {}});
      }
    }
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
    // Flatpak keeps each app's private data under ~/.var/app, named by its id. The folder may not
    // exist yet when only the exported command is found, so neither it nor the manifest folder
    // below it can be assumed to be there.
    const auto appFolder = user.home / ".var/app" / browser.flatpakApp;
    const auto flatpak =
        firstExisting({appFolder, user.dataHome / "flatpak/exports/bin" / browser.flatpakApp,
                       fs::path(kSystemFlatpakCommands) / browser.flatpakApp});
    if (!flatpak.empty()) {
      // For Firefox the manifest folder becomes
      // ~/.var/app/org.mozilla.firefox/.mozilla/native-messaging-hosts. Unlike the other two
      // kinds, this entry also carries the app folder.
      installs.push_back({&browser, Packaging::Flatpak, flatpak,
                          appFolder / browser.flatpakManifestFolder, appFolder});
    }
  }
  return installs;
}

std::string flatpakSearchPlaces(const UserFolders& user) {
  // Names the same three places, in the same order, as the Flatpak search in findInstalls(). The
  // two have to be changed together, or the message sends the person to the wrong place.
  return "its folder in " + (user.home / ".var/app").string() + " or its command in " +
         (user.dataHome / "flatpak/exports/bin").string() + " or " +
         std::string(kSystemFlatpakCommands);
}

std::string installLabel(const BrowserInstall& install) {
  // `install.browser` must not be null; findInstalls() sets it in each entry it returns. The label
  // begins with the id and not the display name, so its first word is what --browser accepts.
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

bool isExecutableFile(const fs::path& path) {
  struct stat info {};
  // stat() follows links, so a link to a program counts and a dangling one fails. The regular-file
  // test is needed because execute permission on a directory means it may be searched, and
  // access() alone would accept one. access() answers for the real user ID, not the effective one.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

}  // namespace kuv::registration
