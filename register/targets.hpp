#pragma once

// What registering, listing, removing and checking share: the two hosts'
// roles, the folders (targets) each browser reads its manifests from, and
// finding the manifests kuv-register wrote there.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "register/browser_locations.hpp"
#include "register/host_check.hpp"
#include "register/host_manifest.hpp"
#include "register/manifest_folders.hpp"
#include "register/place.hpp"
#include "register/report.hpp"
#include "register/settings.hpp"

namespace kuv::registration {

// The description marks a manifest as one this command wrote, together with
// the name of the program it points at; manifests of anyone else are left alone.
struct HostRole {
  std::string_view program;
  std::string_view description;
  HostKind kind;
};

inline constexpr std::array kRoles{
    HostRole{kNativeHostProgram, "KUV browser helper", HostKind::Native},
    HostRole{kExtensionHostProgram, "KUV Extension helper", HostKind::Extension},
};

// Where manifests are (or would be) for one browser as it is installed.
struct Target {
  std::string label;
  const Browser* browser = nullptr;
  Packaging packaging = Packaging::Ordinary;
  std::filesystem::path trace;
  std::optional<Place> manifests;   // none: this browser cannot start the hosts
  std::filesystem::path appFolder;  // Flatpak only
};

// A manifest as found in its folder, never through a link.
struct FoundManifest {
  EntryType type = EntryType::Missing;
  std::optional<HostManifest> manifest;
};

[[nodiscard]] bool isDirectory(const std::filesystem::path& path);
// Present even as a dangling link: that is a file someone wrote too.
[[nodiscard]] bool isPresent(const std::filesystem::path& file);

[[nodiscard]] std::vector<const Browser*> chosenBrowsers(const Settings& settings);
// "brave, edge, vivaldi"
[[nodiscard]] std::string idList(const std::vector<const Browser*>& browsers);

// The manifest names registering writes, in the order of kRoles.
[[nodiscard]] std::array<std::string, 2> registeredNames(const Settings& settings);
// The manifest names --list, --uninstall and --check look at.
[[nodiscard]] std::vector<std::string> lookedAtNames(const Settings& settings);
// The role of a manifest kuv-register wrote under `name`; none for anyone else's.
[[nodiscard]] const HostRole* ourRole(const HostManifest& manifest, const std::string& name);
[[nodiscard]] std::string manifestName(const std::string& name);
[[nodiscard]] FoundManifest findManifest(int folder, const std::string& name);

// The names of the manifests in the target's folder ("<name>.json" files).
[[nodiscard]] std::vector<std::string> manifestNamesIn(const Target& target);

[[nodiscard]] std::string flatpakHint(const Target& target);
// Whether the first looked-at manifest is in the Flatpak target's folder (or
// that folder is there and cannot be read, which is reported where it is read).
[[nodiscard]] bool flatpakRegistered(const Target& target, const Settings& settings);

// The command line a person typed, as they would type it again with `extra` in front.
[[nodiscard]] std::string suggestedCommand(const std::vector<std::string>& extra,
                                           const Settings& settings);
// The command that writes the target's manifests anew, as a person types it.
[[nodiscard]] std::string registerCommand(const Target& target, const Settings& settings);
// What to say after a folder was not opened: `ending` (what was then not
// done), and the next step when there is one.
[[nodiscard]] std::string notDone(std::string_view ending, const Place::Opened& opened,
                                  const Settings& settings);
// A Flatpak browser that reads its manifests below the home folder it sees and
// does not keep that folder in its own: what it will not see, and the command
// that has it kept; empty otherwise or when that cannot be told.
[[nodiscard]] std::string unseenManifestsText(const Browser& browser);
[[nodiscard]] std::string confinedSnapText(const Target& target);
[[nodiscard]] std::string grantAdvice(const Browser& browser);

[[nodiscard]] Place ordinaryPlace(const std::filesystem::path& folder,
                                  const Installation& installation);
[[nodiscard]] Place flatpakManifestPlace(const Browser& browser,
                                         const std::filesystem::path& appFolder);
[[nodiscard]] Place launcherPlace(const std::filesystem::path& appFolder);
[[nodiscard]] std::string flatpakLabel(const Browser& browser);

// Registering for the user on Linux, as against system-wide or on macOS.
[[nodiscard]] bool perUserLinux(const Settings& settings, const Installation& installation);

// Every way each chosen browser is there for this user, and the browsers that are not.
struct UserFindings {
  std::vector<Target> targets;
  std::vector<const Browser*> absent;
};
[[nodiscard]] UserFindings findForUser(const Settings& settings, const Installation& installation);

// A target per folder `browser` reads for `scope`, when its own folder is there.
[[nodiscard]] std::vector<Target> browserFolderTargets(const Browser& browser, Scope scope,
                                                       const Installation& installation);

// The system folders, and on macOS the user's: one per browser that is there.
[[nodiscard]] std::vector<Target> folderTargets(const Settings& settings,
                                                const Installation& installation, Report& report);

// Outside a sandbox a browser reads the system-wide manifests too, which the
// package installs: one target for each browser of `userTargets` that is
// there outside a Flatpak and installed system-wide.
[[nodiscard]] std::vector<Target> systemWideTargets(const std::vector<Target>& userTargets,
                                                    const Installation& installation);

// The folder one --manifest-folder names.
[[nodiscard]] Target folderTarget(const ChosenFolder& chosen, const Installation& installation);

// The --manifest-folder folders a run looks at: the one named, or, when no
// browser is named either, every one remembered.
[[nodiscard]] std::vector<Target> chosenFolderTargets(const Settings& settings,
                                                      const Installation& installation);

// The targets --list and --check look at, with the browsers that are not there on one line.
[[nodiscard]] std::vector<Target> presentTargets(const Settings& settings,
                                                 const Installation& installation, Report& report);

}  // namespace kuv::registration
