#pragma once

// What one run of kuv-register was asked to do, and where the installation it
// works for is: shared by the command line, the registration and the package's
// own manifests, none of which needs the others to say it.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "register/browser_locations.hpp"

namespace kuv::registration {

inline constexpr std::string_view kNativeHostProgram = "kuv-native-host";
inline constexpr std::string_view kExtensionHostProgram = "kuv-extension-host";

enum class Action { Register, Unregister, List, Check };

struct Settings {
  Action action = Action::Register;
  Scope scope = Scope::User;
  std::vector<const Browser*> browsers;  // empty: every known browser
  std::string nativeHostName;
  std::string extensionHostName;
  // The manifests --list, --uninstall and --check look at; empty: the two above.
  std::vector<std::string> hostNames;
  std::vector<std::string> chromiumOrigins;
  std::vector<std::string> firefoxIds;
  std::optional<std::filesystem::path> appPath;  // absolute, existing
  bool flatpak = false;                          // also register (or remove) Flatpak browsers
  bool grant = false;  // and give them the permission their launcher needs
  // --manifest-folder: this folder instead of the browsers, absolute, and
  // the kind of manifest it takes (none: the one remembered for it).
  std::optional<std::filesystem::path> manifestFolder;
  std::optional<BrowserFamily> manifestKind;
  // The command line as given, for the commands a message suggests instead.
  std::vector<std::string> arguments;
};

// Where this installation's hosts are and whose folders the manifests go in.
struct Installation {
  std::filesystem::path hostDirectory;  // holds kuv-native-host
  HostPlatform platform = thisPlatform();
  UserFolders user;
  uid_t runningAs = 0;  // the effective user
};

}  // namespace kuv::registration
