#include "register/registration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <system_error>

#include "platform/atomic_file.hpp"
#include "register/flatpak_launcher.hpp"
#include "register/flatpak_permissions.hpp"
#include "register/host_check.hpp"
#include "register/host_manifest.hpp"
#include "register/packaged_manifests.hpp"
#include "register/place.hpp"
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
  std::optional<Place> manifests;  // none: this browser cannot start the hosts
  fs::path appFolder;              // Flatpak only
};

// A manifest as found in its folder, never through a link.
struct FoundManifest {
  EntryType type = EntryType::Missing;
  std::optional<HostManifest> manifest;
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

// "brave, edge, vivaldi"
std::string idList(const std::vector<const Browser*>& browsers) {
  std::string list;
  for (const Browser* browser : browsers) {
    list += (list.empty() ? "" : ", ") + std::string(browser->id);
  }
  return list;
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

std::string manifestName(const std::string& name) {
  return name + ".json";
}

FoundManifest findManifest(int folder, const std::string& name) {
  FoundManifest found{entryIn(folder, manifestName(name)), std::nullopt};
  if (found.type == EntryType::File) {
    if (const auto text = readIn(folder, manifestName(name), kMaxManifestBytes)) {
      found.manifest = parseManifest(*text);
    }
  }
  return found;
}

std::string prefix(const std::string& label) {
  return label + ": ";
}

// The command line a person typed, as they would type it again with `extra` in front.
std::string suggested(const std::vector<std::string>& extra, const Settings& settings) {
  auto argv = extra;
  argv.insert(argv.end(), settings.arguments.begin(), settings.arguments.end());
  return commandLine(argv);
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

Place ordinaryPlace(const fs::path& folder, const Installation& installation) {
  return Place::ordinary(folder, sandboxRoots(installation.user.home));
}

Place flatpakManifestPlace(const Browser& browser, const fs::path& appFolder) {
  return Place::insideApp(appFolder, browser.flatpakManifestFolder);
}

Place launcherPlace(const fs::path& appFolder) {
  return Place::insideApp(appFolder, kLauncherFolder);
}

std::string flatpakLabel(const Browser& browser) {
  return std::string(browser.id) + " (Flatpak " + std::string(browser.flatpakApp) + ")";
}

std::vector<Target> userTargets(const Browser& browser, const Installation& installation) {
  std::vector<Target> targets;
  for (const auto& install : findInstalls(browser, installation.user)) {
    Target target{installLabel(install), &browser,     install.packaging,
                  install.trace,         std::nullopt, install.appFolder};
    if (install.packaging == Packaging::Flatpak) {
      target.manifests = flatpakManifestPlace(browser, install.appFolder);
    } else if (!install.manifestFolder.empty()) {
      target.manifests = ordinaryPlace(install.manifestFolder, installation);
    }
    targets.push_back(std::move(target));
  }
  return targets;
}

void refuse(const std::string& label, const std::string& problem, std::string_view ending,
            Report& report) {
  report.err += "kuv-register: " + prefix(label) + problem + "; " + std::string(ending) + "\n";
  report.status = 1;
}

// --- Registering for one user -----------------------------------------------

void writeManifest(const Target& target, int folder, const std::string& name, const fs::path& path,
                   std::string_view description, const Settings& settings, Report& report) {
  HostManifest manifest{name, std::string(description), path, {}};
  const bool firefox = target.browser->family == BrowserFamily::Firefox;
  manifest.allowed = firefox ? settings.firefoxIds : settings.chromiumOrigins;
  const auto file = target.manifests->file(manifestName(name));
  // The package's own manifest belongs to dpkg: writing over it would make dpkg
  // ask about a changed configuration file at every upgrade.
  if (const auto shipped = findManifest(folder, name).manifest;
      shipped && isPackagedManifest(*shipped)) {
    if (shipped->path == manifest.path && shipped->allowed == manifest.allowed) {
      report.out += prefix(target.label) + name + " is registered by the kuv-helpers package in " +
                    file.string() + "\n";
    } else {
      report.err += "kuv-register: " + prefix(target.label) + "left " + file.string() +
                    " alone: the kuv-helpers package installed it; register under other names "
                    "(--native-host-name, --extension-host-name)\n";
      report.status = 1;
    }
    return;
  }
  if (const auto error = platform::replaceFileAtomicallyIn(
          folder, target.manifests->path(), manifestName(name),
          manifestText(manifest, target.browser->family), kManifestMode);
      !error.empty()) {
    report.err += "kuv-register: " + prefix(target.label) + error + "\n";
    report.status = 1;
    return;
  }
  report.out += prefix(target.label) + "registered " + name + " in " + file.string() + "\n";
}

// Both hosts' manifests in the target's folder, each naming the program at
// `hostFolder`; a host that is not installed gets none.
void writeHostManifests(const Target& target, const fs::path& hostFolder, const Settings& settings,
                        const Installation& installation, Report& report) {
  const auto opened = target.manifests->open(Place::Create::Yes);
  if (opened.folder.get() < 0) {
    refuse(target.label, opened.problem, "nothing was written", report);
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
    writeManifest(target, opened.folder.get(), names[i], hostFolder / kRoles[i].program,
                  kRoles[i].description, settings, report);
  }
}

// Whether `place` can be written: it may be missing, but no link may lead
// anywhere on the way to it.
bool mayWrite(const Target& target, const Place& place, Report& report) {
  const auto opened = place.open(Place::Create::No);
  if (opened.folder.get() < 0 && !opened.missing) {
    refuse(target.label, opened.problem, "nothing was written", report);
    return false;
  }
  return true;
}

void registerFlatpak(const Target& target, const fs::path& userFolder, const Settings& settings,
                     Report& report) {
  const auto launchers = launcherPlace(target.appFolder);
  if (!mayWrite(target, launchers, report) || !mayWrite(target, *target.manifests, report)) {
    return;
  }
  const auto launcherFolder = launchers.open(Place::Create::Yes);
  const auto manifestFolder = target.manifests->open(Place::Create::Yes);
  for (const auto* opened : {&launcherFolder, &manifestFolder}) {
    if (opened->folder.get() < 0) {
      refuse(target.label, opened->problem, "nothing was written", report);
      return;
    }
  }
  const auto names = registeredNames(settings);
  for (std::size_t i = 0; i < kRoles.size(); ++i) {
    const auto host = userFolder / kRoles[i].program;
    if (!isPresent(host)) {
      continue;
    }
    const std::string program(kRoles[i].program);
    if (const auto error =
            platform::replaceFileAtomicallyIn(launcherFolder.folder.get(), launchers.path(),
                                              program, launcherText(host), kLauncherMode);
        !error.empty()) {
      report.err += "kuv-register: " + prefix(target.label) + error + "\n";
      report.status = 1;
      continue;
    }
    writeManifest(target, manifestFolder.folder.get(), names[i], launchers.file(program),
                  kRoles[i].description, settings, report);
  }
  const auto appId = std::string(target.browser->flatpakApp);
  if (settings.grant) {
    if (const auto outcome = runFlatpak(grantCommand(appId), kFlatpakCommandTimeout);
        !outcome.error.empty()) {
      report.err += "kuv-register: " + prefix(target.label) + commandLine(grantCommand(appId)) +
                    " failed: " + outcome.error + "\n";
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

// Every way each chosen browser is there for this user, and the browsers that are not.
struct UserFindings {
  std::vector<Target> targets;
  std::vector<const Browser*> absent;
};

UserFindings findForUser(const Settings& settings, const Installation& installation) {
  UserFindings findings;
  for (const Browser* browser : chosenBrowsers(settings)) {
    auto found = userTargets(*browser, installation);
    if (found.empty()) {
      findings.absent.push_back(browser);
    }
    findings.targets.insert(findings.targets.end(), found.begin(), found.end());
  }
  return findings;
}

void registerForUser(const Settings& settings, const Installation& installation, Report& report) {
  auto [targets, absent] = findForUser(settings, installation);
  if (!absent.empty()) {
    report.out += "skipped, not found for this user: " + idList(absent) + "\n";
  }
  if (targets.empty()) {
    report.err += "kuv-register: none of the chosen browsers is installed here\n";
    report.status = 1;
    return;
  }

  const auto userFolder = userHostFolder(installation.user);
  if (leadsIntoSandbox(userFolder, sandboxRoots(installation.user.home))) {
    report.err += "kuv-register: " + userFolder.string() +
                  " leads into a sandboxed app's folder, which that app can change; nothing was "
                  "written: set XDG_DATA_HOME to a folder of your own\n";
    report.status = 1;
    return;
  }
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
    if (!target.manifests) {
      report.out += confinedSnapText(target);
      continue;
    }
    registered = true;
    if (!written.insert(target.manifests->path()).second) {
      report.out += prefix(target.label) + "reads the manifests in " +
                    target.manifests->path().string() + "\n";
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
  std::vector<const Browser*> absent;
  for (const Browser* browser : chosenBrowsers(settings)) {
    const auto folder =
        manifestFolder(*browser, settings.scope, installation.platform, installation.user);
    if (!isDirectory(folder.browserFolder)) {
      absent.push_back(browser);
      continue;
    }
    const Target target{std::string(browser->id),
                        browser,
                        Packaging::Ordinary,
                        folder.browserFolder,
                        ordinaryPlace(folder.manifestFolder, installation),
                        {}};
    anyBrowser = true;
    writeHostManifests(target, installation.hostDirectory, settings, installation, report);
  }
  if (!absent.empty()) {
    report.out += "skipped, not installed system-wide: " + idList(absent) + "\n";
  }
  if (!anyBrowser) {
    report.err += "kuv-register: none of the chosen browsers is installed here\n";
    report.status = 1;
  }
}

// --- What is there: the targets --list, --uninstall and --check look at --------

// The system folders, and on macOS the user's: one per browser that is there.
std::vector<Target> folderTargets(const Settings& settings, const Installation& installation,
                                  Report& report) {
  std::vector<Target> targets;
  std::vector<const Browser*> absent;
  for (const Browser* browser : chosenBrowsers(settings)) {
    const auto folder =
        manifestFolder(*browser, settings.scope, installation.platform, installation.user);
    if (!isDirectory(folder.browserFolder)) {
      absent.push_back(browser);
      continue;
    }
    targets.push_back({std::string(browser->id),
                       browser,
                       Packaging::Ordinary,
                       folder.browserFolder,
                       ordinaryPlace(folder.manifestFolder, installation),
                       {}});
  }
  if (!absent.empty()) {
    report.out += (settings.scope == Scope::System ? "not installed system-wide: "
                                                   : "not found for this user: ") +
                  idList(absent) + "\n";
  }
  return targets;
}

bool perUserLinux(const Settings& settings, const Installation& installation) {
  return settings.scope == Scope::User && installation.platform == HostPlatform::Linux;
}

// The targets --list and --check look at, with the browsers that are not there on one line.
std::vector<Target> presentTargets(const Settings& settings, const Installation& installation,
                                   Report& report) {
  if (!perUserLinux(settings, installation)) {
    return folderTargets(settings, installation, report);
  }
  auto findings = findForUser(settings, installation);
  if (!findings.absent.empty()) {
    report.out += "not found for this user: " + idList(findings.absent) + "\n";
  }
  return std::move(findings.targets);
}

std::string grantAdvice(const Browser& browser) {
  return "run kuv-register --flatpak --grant --browser " + std::string(browser.id) +
         " (or: " + commandLine(grantCommand(browser.flatpakApp)) + ")";
}

// --- Listing ------------------------------------------------------------------

void listManifests(const Target& target, const Settings& settings, Report& report) {
  const auto opened = target.manifests->open(Place::Create::No);
  if (opened.folder.get() < 0 && !opened.missing) {
    report.out += prefix(target.label) + opened.problem + "; not read\n";
    return;
  }
  for (const auto& name : lookedAtNames(settings)) {
    const auto file = target.manifests->file(manifestName(name));
    const auto found =
        opened.folder.get() < 0 ? FoundManifest{} : findManifest(opened.folder.get(), name);
    if (found.type == EntryType::Missing) {
      report.out += prefix(target.label) + name + ": not registered\n";
      continue;
    }
    if (!found.manifest) {
      report.out +=
          prefix(target.label) + name + ": " + file.string() + " is not a readable manifest\n";
      continue;
    }
    const auto& path = found.manifest->path;
    const bool present = !path.empty() && isExecutableFile(path);
    report.out += prefix(target.label) + name + ": " + file.string() + " -> " + path.string() +
                  (present ? " (exists)" : " (missing: run kuv-register again)") + "\n";
  }
}

void listFlatpakPermission(const Target& target, Report& report) {
  const auto permissions = flatpakPermissions(target.browser->flatpakApp);
  if (!permissions.error.empty()) {
    report.out += prefix(target.label) +
                  "cannot tell whether it may start the hosts: " + permissions.error + "\n";
  } else if (permissions.startsProgramsOutside) {
    report.out += prefix(target.label) + "may start programs outside its sandbox (talk-name=" +
                  std::string(kFlatpakPermission) + "), which the hosts need\n";
  } else {
    report.out += prefix(target.label) +
                  "may not start programs outside its sandbox, which the hosts need: " +
                  grantAdvice(*target.browser) + "\n";
  }
}

void list(const Settings& settings, const Installation& installation, Report& report) {
  std::set<fs::path> listed;
  for (const auto& target : presentTargets(settings, installation, report)) {
    if (!target.manifests) {
      report.out += confinedSnapText(target);
      continue;
    }
    if (target.packaging == Packaging::Snap) {
      const auto portal = probeWebExtensionsPortal(kPortalTimeout);
      report.out +=
          prefix(target.label) + "found (" + target.trace.string() + "); " +
          (portal.answers
               ? "the desktop's WebExtensions portal answers (" + portal.detail +
                     "): it starts the hosts registered in " + target.manifests->path().string()
               : "no WebExtensions portal answers on the session bus (" + portal.detail +
                     "): Snap Firefox cannot start the hosts until the "
                     "desktop provides one (xdg-desktop-portal)") +
          "\n";
    }
    if (target.packaging == Packaging::Flatpak) {
      const auto opened = target.manifests->open(Place::Create::No);
      if (opened.folder.get() < 0 ||
          entryIn(opened.folder.get(), manifestName(lookedAtNames(settings).front())) ==
              EntryType::Missing) {
        report.out += flatpakHint(target);
      }
      listFlatpakPermission(target, report);
    }
    if (listed.insert(target.manifests->path()).second) {
      listManifests(target, settings, report);
    }
  }
}

// --- Removing -----------------------------------------------------------------

// Removes the manifests kuv-register wrote in the target's folder, then the
// folder when that left it empty; how many manifests were there to look at.
int removeManifests(const Target& target, const Settings& settings, Report& report) {
  const auto opened = target.manifests->open(Place::Create::No);
  if (opened.missing) {
    return 0;
  }
  if (opened.folder.get() < 0) {
    refuse(target.label, opened.problem, "nothing was removed", report);
    return 1;
  }
  int seen = 0;
  int removed = 0;
  for (const auto& name : lookedAtNames(settings)) {
    const auto file = target.manifests->file(manifestName(name));
    const auto found = findManifest(opened.folder.get(), name);
    if (found.type == EntryType::Missing) {
      continue;
    }
    ++seen;
    if (!found.manifest || ourRole(*found.manifest, name) == nullptr) {
      report.out +=
          prefix(target.label) + "left " + file.string() + " alone: not written by kuv-register\n";
      continue;
    }
    if (::unlinkat(opened.folder.get(), manifestName(name).c_str(), 0) != 0) {
      report.err += "kuv-register: " + prefix(target.label) + "cannot remove " + file.string() +
                    ": " + std::generic_category().message(errno) + "\n";
      report.status = 1;
      continue;
    }
    ++removed;
    report.out += prefix(target.label) + "removed " + file.string() + "\n";
  }
  // Browsers do not make these folders themselves: one left empty was made for the hosts.
  if (removed > 0 && target.manifests->removeIfEmpty()) {
    report.out += prefix(target.label) + "removed " + target.manifests->path().string() + "\n";
  }
  return seen;
}

// Removes the launchers; how many there were.
int removeLaunchers(const Target& target, Report& report) {
  const auto launchers = launcherPlace(target.appFolder);
  const auto opened = launchers.open(Place::Create::No);
  if (opened.missing) {
    return 0;
  }
  if (opened.folder.get() < 0) {
    refuse(target.label, opened.problem, "nothing was removed", report);
    return 1;
  }
  int removed = 0;
  for (const auto& role : kRoles) {
    const std::string program(role.program);
    const auto text = readIn(opened.folder.get(), program, kMaxLauncherBytes);
    if (text && isLauncherText(*text) && ::unlinkat(opened.folder.get(), program.c_str(), 0) == 0) {
      ++removed;
      report.out += prefix(target.label) + "removed " + launchers.file(program).string() + "\n";
    }
  }
  // Only when it is empty: anything else in it is not ours.
  if (launchers.removeIfEmpty()) {
    report.out += prefix(target.label) + "removed " + launchers.path().string() + "\n";
  }
  if (removed > 0) {
    const auto permissions = flatpakPermissions(target.browser->flatpakApp);
    if (permissions.error.empty() && permissions.startsProgramsOutside) {
      report.out += prefix(target.label) + "it may still start any program outside its sandbox (" +
                    std::string(kFlatpakPermission) +
                    "); if nothing else of yours needs that, take it away with:\n    " +
                    commandLine(revokeCommand(target.browser->flatpakApp)) + "\n";
    }
  }
  return removed;
}

void unregister(const Settings& settings, const Installation& installation, Report& report) {
  std::vector<const Browser*> untouched;
  if (!perUserLinux(settings, installation)) {
    for (const auto& target : folderTargets(settings, installation, report)) {
      if (removeManifests(target, settings, report) == 0) {
        untouched.push_back(target.browser);
      }
    }
  } else {
    // Whatever it wrote goes, whether or not the browser is still there.
    for (const Browser* browser : chosenBrowsers(settings)) {
      const auto ordinary =
          manifestFolder(*browser, Scope::User, HostPlatform::Linux, installation.user);
      int seen = removeManifests({std::string(browser->id),
                                  browser,
                                  Packaging::Ordinary,
                                  ordinary.browserFolder,
                                  ordinaryPlace(ordinary.manifestFolder, installation),
                                  {}},
                                 settings, report);
      const auto appFolder = installation.user.home / ".var/app" / browser->flatpakApp;
      if (!browser->flatpakApp.empty() && isDirectory(appFolder)) {
        const Target flatpak{flatpakLabel(*browser),
                             browser,
                             Packaging::Flatpak,
                             appFolder,
                             flatpakManifestPlace(*browser, appFolder),
                             appFolder};
        seen += removeManifests(flatpak, settings, report);
        seen += removeLaunchers(flatpak, report);
      }
      if (seen == 0) {
        untouched.push_back(browser);
      }
    }
  }
  if (!untouched.empty()) {
    report.out += "nothing registered with: " + idList(untouched) + "\n";
  }
  // The per-user folder serves every browser: it goes with the last of them.
  if (perUserLinux(settings, installation) && settings.browsers.empty()) {
    const auto removed = removeUserHostFolder(userHostFolder(installation.user));
    report.out += removed.out;
    if (!removed.error.empty()) {
      report.err += "kuv-register: " + removed.error + "\n";
      report.status = 1;
    }
  }
}

// --- Checking -----------------------------------------------------------------

struct CheckCount {
  int answered = 0;
  int failed = 0;
};

// Why root must not start what `file` in `folder` names, or empty: as root,
// only what root's own manifests in folders only root can change name is started.
std::string rootWouldNotStart(int folder, const std::string& name, const fs::path& program) {
  struct stat info {};
  const auto changeable = [&info] {
    return info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  };
  if (::fstat(folder, &info) != 0 || changeable()) {
    return "its folder is not one only root can change";
  }
  if (::fstatat(folder, manifestName(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      changeable()) {
    return "the manifest is not one only root can change";
  }
  if (::stat(program.c_str(), &info) == 0 && changeable()) {
    return program.string() + " is not a program only root can change";
  }
  return {};
}

std::string againCommand(const Settings& settings) {
  return settings.scope == Scope::System ? "sudo kuv-register --system" : "kuv-register";
}

// Starts the host one manifest names as the ordinary (or Snap) browser does.
void checkOrdinary(const Target& target, int folder, const std::string& name,
                   const HostManifest& manifest, const Settings& settings,
                   const Installation& installation, CheckCount& count, Report& report) {
  const auto line = prefix(target.label) + name + ": ";
  const auto file = target.manifests->file(manifestName(name));
  const auto fail = [&](const std::string& why) {
    ++count.failed;
    report.out += line + why + "\n";
  };
  if (leadsIntoSandbox(manifest.path, sandboxRoots(installation.user.home))) {
    fail(file.string() + " names " + manifest.path.string() +
         ", inside a sandboxed app's folder, which that app can change: not started; run " +
         againCommand(settings) + " again");
    return;
  }
  if (installation.runningAs == 0) {
    if (const auto why = rootWouldNotStart(folder, name, manifest.path); !why.empty()) {
      fail("not started as root: " + why);
      return;
    }
  }
  // Chromium passes the calling extension's origin; Firefox the manifest
  // and the add-on's ID.
  HostStart start{manifest.path, {manifest.path.string()}, false};
  if (target.browser->family == BrowserFamily::Firefox) {
    start.argv.push_back(file.string());
  }
  start.argv.push_back(manifest.allowed.front());
  const auto kind =
      manifest.path.filename() == kExtensionHostProgram ? HostKind::Extension : HostKind::Native;
  auto reason = checkHost(start, kind, kCheckTimeout);
  if (reason.empty()) {
    ++count.answered;
    report.out += line + "ok\n";
    return;
  }
  if (reason.starts_with("missing program ")) {
    reason += ": run " + againCommand(settings) + " again";
  }
  fail(reason);
}

// What one Flatpak browser sees of its manifests, and starting each host
// through `flatpak run`, inside its sandbox, as the browser does.
class FlatpakCheck {
 public:
  FlatpakCheck(const Target& target, const Installation& installation)
      : target_(target),
        browser_(*target.browser),
        permissions_(flatpakPermissions(browser_.flatpakApp)) {
    // Where the browser looks from inside its sandbox.
    sandboxFolder_ = browser_.flatpakPersistent.empty()
                         ? target.manifests->path()
                         : installation.user.home / browser_.flatpakManifestFolder;
    hostFolder_ = userHostFolder(installation.user);
  }

  void check(const std::string& name, const HostManifest& manifest, CheckCount& count,
             Report& report) {
    const auto line = prefix(target_.label) + name + ": ";
    const auto fail = [&](const std::string& why) {
      ++count.failed;
      report.out += line + why + "\n";
    };
    if (!permissions_.error.empty()) {
      fail("cannot tell what its sandbox shows: " + permissions_.error);
      return;
    }
    if (!seesTheFolder()) {
      const auto persist = std::string(browser_.flatpakPersistent);
      fail("not ok: " + std::string(browser_.displayName) + " in its sandbox looks in " +
           sandboxFolder_.string() + ", which shows " + target_.manifests->path().string() +
           " only when the app keeps ~/" + persist + " (persistent=" + persist +
           " in flatpak info --show-permissions " + std::string(browser_.flatpakApp) +
           "); to have it kept, run: " + commandLine(persistCommand(persist, browser_.flatpakApp)));
      return;
    }
    const auto launcher = manifest.path;
    const auto launchers = launcherPlace(target_.appFolder);
    if (launcher.parent_path() == launchers.path()) {
      const auto opened = launchers.open(Place::Create::No);
      const auto text =
          opened.folder.get() < 0
              ? std::nullopt
              : readIn(opened.folder.get(), launcher.filename().string(), kMaxLauncherBytes);
      if (!text || !isLauncherText(*text)) {
        fail("missing launcher " + launcher.string() + ": run kuv-register --flatpak again");
        return;
      }
      if (const auto host = hostFolder_ / launcher.filename(); !isExecutableFile(host)) {
        fail("missing program " + host.string() +
             ", which the launcher starts: run kuv-register again");
        return;
      }
    }
    if (const auto why = sandboxStarts(); !why.empty()) {
      fail("flatpak run failed: " + why);
      return;
    }
    HostStart start{
        launcher,
        {"flatpak", "run", "--command=" + launcher.string(), std::string(browser_.flatpakApp)},
        true};
    if (browser_.family == BrowserFamily::Firefox) {
      start.argv.push_back((sandboxFolder_ / manifestName(name)).string());
    }
    start.argv.push_back(manifest.allowed.front());
    const auto kind =
        launcher.filename() == kExtensionHostProgram ? HostKind::Extension : HostKind::Native;
    auto reason = checkHost(start, kind, kCheckTimeout);
    if (reason.empty()) {
      ++count.answered;
      report.out += line + "ok\n";
      return;
    }
    if (reason.starts_with("launcher failed") &&
        (!permissions_.startsProgramsOutside || mentionsTheBus(reason))) {
      reason += "; " + std::string(browser_.displayName) +
                " may not start programs outside its sandbox: " + grantAdvice(browser_);
    }
    fail(reason);
  }

 private:
  [[nodiscard]] bool seesTheFolder() const {
    const auto& kept = permissions_.persistent;
    return browser_.flatpakPersistent.empty() ||
           std::find(kept.begin(), kept.end(), browser_.flatpakPersistent) != kept.end();
  }

  static bool mentionsTheBus(const std::string& reason) {
    for (const char* word : {"org.freedesktop.Flatpak", "ServiceUnknown", "AccessDenied"}) {
      if (reason.find(word) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  // Whether the sandbox starts at all; asked once, before any launcher, so
  // that a failing flatpak is not taken for a failing launcher.
  std::string sandboxStarts() {
    if (!sandboxStarts_) {
      const auto outcome = runFlatpak(
          {"flatpak", "run", "--command=true", std::string(browser_.flatpakApp)}, kCheckTimeout);
      sandboxStarts_ = outcome.error;
    }
    return *sandboxStarts_;
  }

  const Target& target_;
  const Browser& browser_;
  FlatpakPermissions permissions_;
  fs::path sandboxFolder_;
  fs::path hostFolder_;
  std::optional<std::string> sandboxStarts_;
};

// Checks every looked-at manifest in the target's folder.
void checkTarget(const Target& target, const Settings& settings, const Installation& installation,
                 CheckCount& count, Report& report) {
  const auto opened = target.manifests->open(Place::Create::No);
  if (opened.missing) {
    return;
  }
  if (opened.folder.get() < 0) {
    ++count.failed;
    report.out += prefix(target.label) + opened.problem + "; not read\n";
    return;
  }
  std::optional<FlatpakCheck> flatpak;
  for (const auto& name : lookedAtNames(settings)) {
    const auto found = findManifest(opened.folder.get(), name);
    if (found.type == EntryType::Missing) {
      continue;
    }
    const auto line = prefix(target.label) + name + ": ";
    const auto file = target.manifests->file(manifestName(name));
    if (!found.manifest) {
      report.out += line + file.string() + " is not a readable manifest\n";
      ++count.failed;
      continue;
    }
    if (found.manifest->allowed.empty()) {
      report.out += line + file.string() + " allows no extension to start its host\n";
      ++count.failed;
      continue;
    }
    if (target.packaging == Packaging::Flatpak) {
      if (!flatpak) {
        flatpak.emplace(target, installation);
      }
      flatpak->check(name, *found.manifest, count, report);
    } else {
      checkOrdinary(target, opened.folder.get(), name, *found.manifest, settings, installation,
                    count, report);
    }
  }
}

void check(const Settings& settings, const Installation& installation, Report& report) {
  const auto targets = presentTargets(settings, installation, report);
  std::set<fs::path> checked;
  CheckCount count;
  std::set<const Browser*> ordinary;
  for (const auto& target : targets) {
    if (!target.manifests || !checked.insert(target.manifests->path()).second) {
      continue;
    }
    if (target.packaging != Packaging::Flatpak) {
      ordinary.insert(target.browser);
    }
    checkTarget(target, settings, installation, count, report);
  }
  // Outside a sandbox a browser reads the system-wide manifests too, which
  // the package installs: they answer before anyone registers per user.
  if (perUserLinux(settings, installation)) {
    for (const Browser* browser : chosenBrowsers(settings)) {
      if (ordinary.count(browser) == 0) {
        continue;
      }
      const auto folder =
          manifestFolder(*browser, Scope::System, HostPlatform::Linux, installation.user);
      checkTarget({std::string(browser->id) + " (system-wide)",
                   browser,
                   Packaging::Ordinary,
                   folder.browserFolder,
                   ordinaryPlace(folder.manifestFolder, installation),
                   {}},
                  settings, installation, count, report);
    }
  }
  if (count.failed > 0) {
    report.err += "kuv-register: " + std::to_string(count.failed) + " of " +
                  std::to_string(count.failed + count.answered) +
                  " registered hosts did not answer\n";
    report.status = 1;
  } else if (count.answered == 0) {
    report.err += "kuv-register: no host is registered with the chosen browsers: run " +
                  againCommand(settings) + " to register them\n";
    report.status = 1;
  }
}

// Why this run must not go ahead as it was asked, or empty.
std::string refusal(const Settings& settings, const Installation& installation) {
  const bool writes = settings.action == Action::Register || settings.action == Action::Unregister;
  if (settings.scope == Scope::System) {
    if (writes && installation.runningAs != 0) {
      return "--system changes the system-wide folders, which needs root: run " +
             suggested({"sudo", "kuv-register"}, settings);
    }
    return {};
  }
  if (installation.platform != HostPlatform::Linux) {
    return {};
  }
  if (installation.runningAs == 0) {
    return "as root, kuv-register works only with --system: to register for every user, run " +
           suggested({"sudo", "kuv-register", "--system"}, settings) +
           "; for yourself alone, run " + suggested({"kuv-register"}, settings) + " without sudo";
  }
  struct stat info {};
  if (writes && ::stat(installation.user.home.c_str(), &info) == 0 &&
      info.st_uid != installation.runningAs) {
    return "the home folder " + installation.user.home.string() + " belongs to uid " +
           std::to_string(info.st_uid) + ", not to you (uid " +
           std::to_string(installation.runningAs) +
           "): nothing was written; run kuv-register as its owner";
  }
  return {};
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
  if (const auto why = refusal(settings, installation); !why.empty()) {
    report.err = "kuv-register: " + why + "\n";
    report.status = 1;
    return report;
  }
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
