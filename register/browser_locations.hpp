#pragma once

// Where each browser looks for native messaging host manifests, and how to
// tell that a browser is there for this user. Chromium and the browsers built
// on it read the same manifest format from a folder of their own; Firefox
// reads its own format from another. A browser counts as present when it left
// any trace: a profile folder of either layout, a Snap or Flatpak folder, or
// its program installed but never started.

#include <array>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

namespace kuv::registration {

enum class BrowserFamily { Chromium, Firefox };
enum class Scope { User, System };
enum class HostPlatform { Linux, MacOS };

// One browser: how it is named, found and installed, and where it reads manifests.
struct Browser {
  std::string_view id;  // as given to --browser
  std::string_view displayName;
  BrowserFamily family;
  // Names its program goes by, looked up in PATH and in the folders vendors install to.
  std::array<std::string_view, 2> programs;
  std::string_view vendorProgram;  // absolute; empty when the vendor installs to /usr/bin only
  // The browser's own folder, whose "NativeMessagingHosts" (Firefox:
  // "native-messaging-hosts") holds the manifests.
  std::string_view linuxUser;    // below the XDG config folder (Firefox: below home)
  std::string_view linuxSystem;  // absolute; manifests in its "native-messaging-hosts"
  std::string_view macUser;      // below ~/Library/Application Support
  std::string_view macSystem;    // absolute
  std::string_view flatpakApp;   // empty: not published as a Flatpak
  // The manifest folder below ~/.var/app/<flatpakApp>, where the sandbox's
  // home and XDG folders are.
  std::string_view flatpakManifestFolder;
  // Empty when the browser in its sandbox reads that folder where it is (the
  // Chromium family, through XDG_CONFIG_HOME). Firefox reads it below the home
  // folder instead, where the app's copy appears only when the app keeps this
  // folder of its home ("persistent" in its permissions).
  std::string_view flatpakPersistent;
  std::string_view snapName;  // empty: not published as a Snap
  // The browser whose folders this one has read in some of its versions (a
  // fork that moved to a folder of its own): its manifests go there too, so
  // that an update in either direction does not lose them.
  std::string_view alsoReadsFoldersOf;
  // Its folders come from what its users report and could not be confirmed
  // here: --check proves them on the user's machine, and the package ships no
  // manifest for it (taking a conffile out of a package again needs
  // maintainer scripts).
  bool reported = false;
};

[[nodiscard]] std::span<const Browser> knownBrowsers();
[[nodiscard]] const Browser* findBrowser(std::string_view id);

// The folders per-user locations are built on, and where programs are looked for.
struct UserFolders {
  std::filesystem::path home;
  std::filesystem::path configHome;  // XDG_CONFIG_HOME when absolute, else home/.config
  std::filesystem::path dataHome;    // XDG_DATA_HOME when absolute, else home/.local/share
  std::vector<std::filesystem::path> programPath;  // PATH's absolute entries
};
[[nodiscard]] UserFolders currentUserFolders();

struct ManifestFolder {
  // The browser's own folder: when it is absent the browser is taken as not
  // installed system-wide, and nothing is written for it.
  std::filesystem::path browserFolder;
  // Where "<name>.json" goes; created when missing.
  std::filesystem::path manifestFolder;
};

// Every folder the browser reads manifests from for `scope`: its own first,
// then any it read in other versions. None for a browser that has no such
// folder (one published only as a Flatpak, or none known on macOS).
[[nodiscard]] std::vector<ManifestFolder> manifestFolders(const Browser& browser, Scope scope,
                                                          HostPlatform platform,
                                                          const UserFolders& user);

// How one browser is installed for this user. A browser can be there more
// than once (a distribution package and a Flatpak, say), each reading its
// manifests from its own folder.
enum class Packaging { Ordinary, Snap, Flatpak };

struct BrowserInstall {
  const Browser* browser = nullptr;
  Packaging packaging = Packaging::Ordinary;
  std::filesystem::path trace;  // what showed that it is there
  // Where its manifests go; empty for a Snap that cannot start hosts outside
  // its confinement.
  std::filesystem::path manifestFolder;
  // Flatpak only: ~/.var/app/<app-id>, the part of the home folder the sandbox sees.
  std::filesystem::path appFolder;
};

// Every way `browser` is there for this user, on Linux, once per folder it
// reads manifests from. Firefox's per-user manifests always go to
// ~/.mozilla/native-messaging-hosts: newer Firefox keeps its profiles under
// ~/.config/mozilla but still reads manifests only there.
[[nodiscard]] std::vector<BrowserInstall> findInstalls(const Browser& browser,
                                                       const UserFolders& user);

// Where findInstalls looks for a Flatpak browser, as a person reads it: "its
// folder in ~/.var/app or its command in …".
[[nodiscard]] std::string flatpakSearchPlaces(const UserFolders& user);

// "firefox", "firefox (Snap)", "firefox (Flatpak org.mozilla.firefox)".
[[nodiscard]] std::string installLabel(const BrowserInstall& install);

// A regular file, after links, that this user may execute.
[[nodiscard]] bool isExecutableFile(const std::filesystem::path& path);

[[nodiscard]] constexpr HostPlatform thisPlatform() {
#ifdef __APPLE__
  return HostPlatform::MacOS;
#else
  return HostPlatform::Linux;
#endif
}

}  // namespace kuv::registration
