#include "register/registration.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <system_error>

#include "platform/atomic_file.hpp"
#include "register/child_process.hpp"
#include "register/flatpak_launcher.hpp"
#include "register/host_check.hpp"
#include "register/host_manifest.hpp"
#include "register/portal_probe.hpp"
#include "register/user_host_folder.hpp"

namespace kuv::registration {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kManifestMode = S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;
constexpr mode_t kLauncherMode = S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH;
// A host answers its first message in milliseconds; a Flatpak browser's sandbox
// takes a few seconds to start the first time.
constexpr std::chrono::seconds kCheckTimeout{15};
constexpr std::chrono::seconds kPortalTimeout{2};
constexpr std::chrono::seconds kFlatpakCommandTimeout{60};

// The description marks a manifest as one this command wrote, together with
// the name of the program it points at; manifests of anyone else are left alone.
struct HostRole {
  std::string_view program;
  std::string_view description;
  HostKind kind;
};

constexpr std::array kRoles{
    HostRole{kNativeHostProgram, "KUV browser helper", HostKind::Native},
    HostRole{kExtensionHostProgram, "KUV Extension helper", HostKind::Extension},
};

// Where manifests are (or would be) for one browser as it is installed.
struct Target {
  std::string label;
  const Browser* browser = nullptr;
  Packaging packaging = Packaging::Ordinary;
  fs::path trace;
  fs::path manifestFolder;  // empty: this browser cannot start the hosts
  fs::path appFolder;       // Flatpak only
};

bool isExecutableFile(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

bool isDirectory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Present even as a dangling link: that is a file someone wrote too.
bool isPresent(const fs::path& file) {
  std::error_code ec;
  return fs::symlink_status(file, ec).type() != fs::file_type::not_found && !ec;
}

std::vector<const Browser*> chosenBrowsers(const Settings& settings) {
  if (!settings.browsers.empty()) {
    return settings.browsers;
  }
  std::vector<const Browser*> all;
  for (const auto& browser : knownBrowsers()) {
    all.push_back(&browser);
  }
  return all;
}

// The manifest names registering writes, in the order of kRoles.
std::array<std::string, 2> registeredNames(const Settings& settings) {
  return {settings.nativeHostName, settings.extensionHostName};
}

// The manifest names --list, --uninstall and --check look at.
std::vector<std::string> lookedAtNames(const Settings& settings) {
  if (!settings.hostNames.empty()) {
    return settings.hostNames;
  }
  return {settings.nativeHostName, settings.extensionHostName};
}

// The role of a manifest kuv-register wrote under `name`; none for anyone else's.
const HostRole* ourRole(const HostManifest& manifest, const std::string& name) {
  if (manifest.name != name) {
    return nullptr;
  }
  for (const auto& role : kRoles) {
    if (manifest.description == role.description && manifest.path.filename() == role.program) {
      return &role;
    }
  }
  return nullptr;
}

fs::path manifestFile(const fs::path& folder, const std::string& name) {
  return folder / (name + ".json");
}

std::string prefix(const std::string& label) {
  return label + ": ";
}

std::string flatpakHint(const Target& target) {
  return prefix(target.label) + "found (" + target.trace.string() +
         "), not registered: a Flatpak browser needs kuv-register --flatpak\n";
}

std::string confinedSnapText(const Target& target) {
  return prefix(target.label) + "found (" + target.trace.string() + "); a Snap of " +
         std::string(target.browser->displayName) +
         " starts hosts inside its confinement, where the installed hosts cannot run: "
         "use the browser from a distribution package or as a Flatpak, or use Firefox\n";
}

std::vector<Target> userTargets(const Browser& browser, const UserFolders& user) {
  std::vector<Target> targets;
  for (const auto& install : findInstalls(browser, user)) {
    targets.push_back({installLabel(install), &browser, install.packaging, install.trace,
                       install.manifestFolder, install.appFolder});
  }
  return targets;
}

// --- Registering for one user -----------------------------------------------

void writeManifest(const Target& target, const std::string& name, const fs::path& path,
                   std::string_view description, const Settings& settings, Report& report) {
  HostManifest manifest{name, std::string(description), path, {}};
  const bool firefox = target.browser->family == BrowserFamily::Firefox;
  manifest.allowed = firefox ? settings.firefoxIds : settings.chromiumOrigins;
  const auto file = manifestFile(target.manifestFolder, name);
  if (const auto error = platform::replaceFileAtomically(
          file, manifestText(manifest, target.browser->family), kManifestMode);
      !error.empty()) {
    report.err += "kuv-register: " + prefix(target.label) + error + "\n";
    report.status = 1;
    return;
  }
  report.out += prefix(target.label) + "registered " + name + " in " + file.string() + "\n";
}

bool createFolder(const Target& target, const fs::path& folder, Report& report) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    report.err += "kuv-register: " + prefix(target.label) + "cannot create " + folder.string() +
                  ": " + ec.message() + "\n";
    report.status = 1;
    return false;
  }
  return true;
}

// Both hosts' manifests in the target's folder, each naming the program at
// `hostFolder`; a host that is not installed gets none.
void writeHostManifests(const Target& target, const fs::path& hostFolder, const Settings& settings,
                        const Installation& installation, Report& report) {
  if (!createFolder(target, target.manifestFolder, report)) {
    return;
  }
  const auto names = registeredNames(settings);
  for (std::size_t i = 0; i < kRoles.size(); ++i) {
    const auto host = installation.hostDirectory / kRoles[i].program;
    if (!isExecutableFile(host)) {
      report.out +=
          prefix(target.label) + "skipped " + names[i] + ": " + host.string() + " does not exist\n";
      continue;
    }
    writeManifest(target, names[i], hostFolder / kRoles[i].program, kRoles[i].description, settings,
                  report);
  }
}

// Runs a flatpak command for the person, with its own words on failure.
std::string runFlatpakCommand(const std::vector<std::string>& argv) {
  auto started = ChildProcess::start(argv);
  if (auto* error = std::get_if<std::string>(&started)) {
    return *error;
  }
  auto& child = *std::get<std::unique_ptr<ChildProcess>>(started);
  child.closeInput();
  const auto status = child.wait(kFlatpakCommandTimeout);
  if (!status) {
    return "it did not finish within " + std::to_string(kFlatpakCommandTimeout.count()) + " s";
  }
  if (*status != 0) {
    const auto why = child.lastErrorLine();
    return "exit status " + std::to_string(*status) + (why.empty() ? "" : ": " + why);
  }
  return {};
}

void registerFlatpak(const Target& target, const fs::path& userFolder, const Settings& settings,
                     Report& report) {
  const auto launchers = launcherFolder(target.appFolder);
  if (!createFolder(target, launchers, report) ||
      !createFolder(target, target.manifestFolder, report)) {
    return;
  }
  const auto names = registeredNames(settings);
  for (std::size_t i = 0; i < kRoles.size(); ++i) {
    const auto host = userFolder / kRoles[i].program;
    if (!isPresent(host)) {
      continue;
    }
    const auto launcher = launchers / kRoles[i].program;
    if (const auto error =
            platform::replaceFileAtomically(launcher, launcherText(host), kLauncherMode);
        !error.empty()) {
      report.err += "kuv-register: " + prefix(target.label) + error + "\n";
      report.status = 1;
      continue;
    }
    writeManifest(target, names[i], launcher, kRoles[i].description, settings, report);
  }
  const auto appId = std::string(target.browser->flatpakApp);
  if (settings.grant) {
    if (const auto error = runFlatpakCommand(grantCommand(appId)); !error.empty()) {
      report.err += "kuv-register: " + prefix(target.label) + commandLine(grantCommand(appId)) +
                    " failed: " + error + "\n";
      report.status = 1;
      return;
    }
    report.out += prefix(target.label) + "granted: " + commandLine(grantCommand(appId)) + "\n";
    return;
  }
  report.out += prefix(target.label) + "to let it start the hosts, run:\n    " +
                commandLine(grantCommand(appId)) + "\n" + prefix(target.label) + "this lets " +
                std::string(target.browser->displayName) +
                " run any program outside its sandbox as you, not only the KUV hosts.\n";
}

void registerForUser(const Settings& settings, const Installation& installation, Report& report) {
  std::vector<Target> targets;
  for (const Browser* browser : chosenBrowsers(settings)) {
    auto found = userTargets(*browser, installation.user);
    if (found.empty()) {
      report.out += prefix(std::string(browser->id)) + "skipped: not found for this user\n";
    }
    targets.insert(targets.end(), found.begin(), found.end());
  }
  if (targets.empty()) {
    report.err += "kuv-register: none of the chosen browsers is installed here\n";
    report.status = 1;
    return;
  }

  const auto userFolder = userHostFolder(installation.user);
  const auto prepared =
      prepareUserHostFolder(userFolder, installation.hostDirectory, settings.appPath);
  report.out += prepared.out;
  if (!prepared.error.empty()) {
    report.err += "kuv-register: " + prepared.error + "\n";
    report.status = 1;
    return;
  }

  std::set<fs::path> written;
  bool registered = false;
  for (const auto& target : targets) {
    if (target.packaging == Packaging::Flatpak) {
      if (!settings.flatpak) {
        report.out += flatpakHint(target);
        continue;
      }
      registerFlatpak(target, userFolder, settings, report);
      registered = true;
      continue;
    }
    if (target.manifestFolder.empty()) {
      report.out += confinedSnapText(target);
      continue;
    }
    registered = true;
    if (!written.insert(target.manifestFolder).second) {
      report.out +=
          prefix(target.label) + "reads the manifests in " + target.manifestFolder.string() + "\n";
      continue;
    }
    writeHostManifests(target, userFolder, settings, installation, report);
  }
  if (!registered && report.status == 0) {
    report.err += "kuv-register: no browser was registered (see above)\n";
    report.status = 1;
  }
}

// --- Registering for everyone: beside the installed programs, needs root ------

void registerSystemWide(const Settings& settings, const Installation& installation,
                        Report& report) {
  if (settings.appPath) {
    const auto file = installation.hostDirectory / kAppPathFile;
    if (const auto error =
            platform::replaceFileAtomically(file, settings.appPath->string() + "\n", kManifestMode);
        !error.empty()) {
      report.err += "kuv-register: " + error + "\n";
      report.status = 1;
      return;
    }
    report.out += std::string(kAppPathFile) + ": " + settings.appPath->string() + " in " +
                  file.string() + "\n";
  }
  bool anyBrowser = false;
  for (const Browser* browser : chosenBrowsers(settings)) {
    const auto folder =
        manifestFolder(*browser, settings.scope, installation.platform, installation.user);
    const Target target{std::string(browser->id), browser,
                        Packaging::Ordinary,      folder.browserFolder,
                        folder.manifestFolder,    {}};
    if (!isDirectory(folder.browserFolder)) {
      report.out +=
          prefix(target.label) + "skipped: " + folder.browserFolder.string() + " does not exist\n";
      continue;
    }
    anyBrowser = true;
    writeHostManifests(target, installation.hostDirectory, settings, installation, report);
  }
  if (!anyBrowser) {
    report.err += "kuv-register: none of the chosen browsers is installed here\n";
    report.status = 1;
  }
}

// --- What is there: the targets --list, --uninstall and --check look at --------

// The system folders, and on macOS the user's: one per browser, present or not.
std::vector<Target> folderTargets(const Settings& settings, const Installation& installation,
                                  const std::string& absentWord, Report& report) {
  std::vector<Target> targets;
  for (const Browser* browser : chosenBrowsers(settings)) {
    const auto folder =
        manifestFolder(*browser, settings.scope, installation.platform, installation.user);
    if (!isDirectory(folder.browserFolder)) {
      report.out += prefix(std::string(browser->id)) + absentWord + ": " +
                    folder.browserFolder.string() + " does not exist\n";
      continue;
    }
    targets.push_back({std::string(browser->id),
                       browser,
                       Packaging::Ordinary,
                       folder.browserFolder,
                       folder.manifestFolder,
                       {}});
  }
  return targets;
}

bool perUserLinux(const Settings& settings, const Installation& installation) {
  return settings.scope == Scope::User && installation.platform == HostPlatform::Linux;
}

// --- Listing ------------------------------------------------------------------

void listManifests(const Target& target, const Settings& settings, Report& report) {
  for (const auto& name : lookedAtNames(settings)) {
    const auto file = manifestFile(target.manifestFolder, name);
    if (!isPresent(file)) {
      report.out += prefix(target.label) + name + ": not registered\n";
      continue;
    }
    const auto manifest = readManifest(file);
    if (!manifest) {
      report.out +=
          prefix(target.label) + name + ": " + file.string() + " is not a readable manifest\n";
      continue;
    }
    const bool present = !manifest->path.empty() && isExecutableFile(manifest->path);
    report.out += prefix(target.label) + name + ": " + file.string() + " -> " +
                  manifest->path.string() + (present ? " (exists)" : " (missing)") + "\n";
  }
}

void list(const Settings& settings, const Installation& installation, Report& report) {
  if (!perUserLinux(settings, installation)) {
    for (const auto& target : folderTargets(settings, installation, "not found", report)) {
      listManifests(target, settings, report);
    }
    return;
  }
  std::set<fs::path> listed;
  for (const Browser* browser : chosenBrowsers(settings)) {
    const auto targets = userTargets(*browser, installation.user);
    if (targets.empty()) {
      report.out += prefix(std::string(browser->id)) + "not found\n";
    }
    for (const auto& target : targets) {
      if (target.packaging == Packaging::Snap && target.manifestFolder.empty()) {
        report.out += confinedSnapText(target);
        continue;
      }
      if (target.packaging == Packaging::Snap) {
        const auto portal = probeWebExtensionsPortal(kPortalTimeout);
        report.out +=
            prefix(target.label) + "found (" + target.trace.string() + "); " +
            (portal.answers
                 ? "the desktop's WebExtensions portal answers (" + portal.detail +
                       "): it starts the hosts registered in " + target.manifestFolder.string()
                 : "no WebExtensions portal answers on the session bus (" + portal.detail +
                       "): Snap Firefox cannot start the hosts until the "
                       "desktop provides one (xdg-desktop-portal)") +
            "\n";
      }
      if (target.packaging == Packaging::Flatpak &&
          !isPresent(manifestFile(target.manifestFolder, lookedAtNames(settings).front()))) {
        report.out += flatpakHint(target);
      }
      if (listed.insert(target.manifestFolder).second) {
        listManifests(target, settings, report);
      }
    }
  }
}

// --- Removing -----------------------------------------------------------------

// Removes the manifests kuv-register wrote in the target's folder; how many.
int removeManifests(const Target& target, const Settings& settings, Report& report) {
  int removed = 0;
  for (const auto& name : lookedAtNames(settings)) {
    const auto file = manifestFile(target.manifestFolder, name);
    if (!isPresent(file)) {
      report.out += prefix(target.label) + name + " is not registered\n";
      continue;
    }
    const auto manifest = readManifest(file);
    if (!manifest || ourRole(*manifest, name) == nullptr) {
      report.out +=
          prefix(target.label) + "left " + file.string() + " alone: not written by kuv-register\n";
      continue;
    }
    if (::unlink(file.c_str()) != 0) {
      report.err += "kuv-register: " + prefix(target.label) + "cannot remove " + file.string() +
                    ": " + std::generic_category().message(errno) + "\n";
      report.status = 1;
      continue;
    }
    ++removed;
    report.out += prefix(target.label) + "removed " + file.string() + "\n";
  }
  return removed;
}

void removeLaunchers(const Target& target, Report& report) {
  const auto launchers = launcherFolder(target.appFolder);
  bool removed = false;
  for (const auto& role : kRoles) {
    const auto launcher = launchers / role.program;
    if (isOurLauncher(launcher) && ::unlink(launcher.c_str()) == 0) {
      removed = true;
      report.out += prefix(target.label) + "removed " + launcher.string() + "\n";
    }
  }
  ::rmdir(launchers.c_str());  // only when it is empty: anything else in it is not ours
  if (removed) {
    report.out += prefix(target.label) + "to take back the permission it was given, run:\n    " +
                  commandLine(revokeCommand(target.browser->flatpakApp)) + "\n";
  }
}

void unregister(const Settings& settings, const Installation& installation, Report& report) {
  if (!perUserLinux(settings, installation)) {
    for (const auto& target : folderTargets(settings, installation, "skipped", report)) {
      removeManifests(target, settings, report);
    }
    return;
  }
  // Whatever it wrote goes, whether or not the browser is still there.
  for (const Browser* browser : chosenBrowsers(settings)) {
    const auto ordinary =
        manifestFolder(*browser, Scope::User, HostPlatform::Linux, installation.user);
    removeManifests({std::string(browser->id),
                     browser,
                     Packaging::Ordinary,
                     ordinary.browserFolder,
                     ordinary.manifestFolder,
                     {}},
                    settings, report);
    const auto appFolder = installation.user.home / ".var/app" / browser->flatpakApp;
    if (!browser->flatpakApp.empty() && isDirectory(appFolder)) {
      const Target flatpak{
          std::string(browser->id) + " (Flatpak " + std::string(browser->flatpakApp) + ")",
          browser,
          Packaging::Flatpak,
          appFolder,
          appFolder / browser->flatpakManifestFolder,
          appFolder};
      removeManifests(flatpak, settings, report);
      removeLaunchers(flatpak, report);
    }
  }
  // The per-user folder serves every browser: it goes with the last of them.
  if (settings.browsers.empty()) {
    const auto removed = removeUserHostFolder(userHostFolder(installation.user));
    report.out += removed.out;
    if (!removed.error.empty()) {
      report.err += "kuv-register: " + removed.error + "\n";
      report.status = 1;
    }
  }
}

// --- Checking -----------------------------------------------------------------

void check(const Settings& settings, const Installation& installation, Report& report) {
  std::vector<Target> targets;
  if (perUserLinux(settings, installation)) {
    for (const Browser* browser : chosenBrowsers(settings)) {
      auto found = userTargets(*browser, installation.user);
      if (found.empty()) {
        report.out += prefix(std::string(browser->id)) + "not found\n";
      }
      targets.insert(targets.end(), found.begin(), found.end());
    }
  } else {
    targets = folderTargets(settings, installation, "not found", report);
  }
  std::set<fs::path> checked;
  int answered = 0;
  int failed = 0;
  for (const auto& target : targets) {
    if (target.manifestFolder.empty() || !checked.insert(target.manifestFolder).second) {
      continue;
    }
    for (const auto& name : lookedAtNames(settings)) {
      const auto file = manifestFile(target.manifestFolder, name);
      if (!isPresent(file)) {
        continue;
      }
      const auto line = prefix(target.label) + name + ": ";
      const auto manifest = readManifest(file);
      if (!manifest) {
        report.out += line + file.string() + " is not a readable manifest\n";
        ++failed;
        continue;
      }
      const auto kind = manifest->path.filename() == kExtensionHostProgram ? HostKind::Extension
                                                                           : HostKind::Native;
      if (manifest->allowed.empty()) {
        report.out += line + file.string() + " allows no extension to start its host\n";
        ++failed;
        continue;
      }
      // Chromium passes the calling extension's origin; Firefox the manifest
      // and the add-on's ID.
      std::vector<std::string> browserArgs{manifest->allowed.front()};
      if (target.browser->family == BrowserFamily::Firefox) {
        browserArgs.insert(browserArgs.begin(), file.string());
      }
      HostStart start{manifest->path, {}, target.packaging == Packaging::Flatpak};
      if (start.throughLauncher) {
        start.argv = {"flatpak", "run", "--command=" + manifest->path.string(),
                      std::string(target.browser->flatpakApp)};
      } else {
        start.argv = {manifest->path.string()};
      }
      start.argv.insert(start.argv.end(), browserArgs.begin(), browserArgs.end());
      const auto reason = checkHost(start, kind, kCheckTimeout);
      if (reason.empty()) {
        ++answered;
        report.out += line + "ok\n";
      } else {
        ++failed;
        report.out += line + reason + "\n";
      }
    }
  }
  if (failed > 0) {
    report.err += "kuv-register: " + std::to_string(failed) + " of " +
                  std::to_string(failed + answered) + " registered hosts did not answer\n";
    report.status = 1;
  } else if (answered == 0) {
    report.err += "kuv-register: no host is registered with the chosen browsers\n";
    report.status = 1;
  }
}

}  // namespace

std::optional<fs::path> findHostDirectory(const fs::path& registerProgram) {
  const auto beside = registerProgram.parent_path();
  for (const auto& candidate : {(beside / "../lib/kuv-helpers").lexically_normal(), beside}) {
    if (isExecutableFile(candidate / kNativeHostProgram)) {
      return candidate;
    }
  }
  return std::nullopt;
}

Report run(const Settings& settings, const Installation& installation) {
  Report report;
  switch (settings.action) {
    case Action::Register:
      if (perUserLinux(settings, installation)) {
        registerForUser(settings, installation, report);
      } else {
        registerSystemWide(settings, installation, report);
      }
      break;
    case Action::Unregister:
      unregister(settings, installation, report);
      break;
    case Action::List:
      list(settings, installation, report);
      break;
    case Action::Check:
      check(settings, installation, report);
      break;
  }
  return report;
}

}  // namespace kuv::registration
