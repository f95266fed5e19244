/*
 * Registers the hosts by three routes: for one user, system-wide, or in one named folder. Each
 * route works out its targets, opens their folders and hands every installed host to
 * writeManifest. Results gather in one shared Report, whose status turns 1 on an error while the
 * remaining targets are still tried. The two per-user routes first prepare a folder of links for
 * the manifests to name, and finish by recording the folders they made. The system-wide route
 * names the real host folder and records nothing.
 */
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "platform/atomic_file.hpp"
#include "platform/path_walk.hpp"
#include "platform/system_settings.hpp"
#include "register/actions.hpp"
#include "register/application_choice.hpp"
#include "register/flatpak_launcher.hpp"
#include "register/flatpak_permissions.hpp"
#include "register/manifest_folders.hpp"
#include "register/packaged_manifests.hpp"
#include "register/root_owned.hpp"
#include "register/targets.hpp"
#include "register/user_host_folder.hpp"

namespace kuv::registration {

namespace fs = std::filesystem;

namespace {

// 0644: browsers run by any user can read the manifest, and only its owner can write it.
constexpr mode_t kManifestMode = S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;
// 0755: as for manifests, plus the execute bit, since the launcher is itself the program a
// manifest names.
constexpr mode_t kLauncherMode = S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH;
constexpr std::chrono::seconds kFlatpakCommandTimeout{60};

// `folder` must be an open descriptor of the target's manifest folder, because both the lookup and
// the write go through it. The path in target.manifests is used for messages and passed along to
// the write.
void writeManifest(const Target& target, int folder, const std::string& name, const fs::path& path,
                   std::string_view description, const Settings& settings, Report& report) {
  HostManifest manifest{name, std::string(description), path, {}};
  const bool firefox = target.browser->family == BrowserFamily::Firefox;
  // One field carries either kind of caller: extension IDs for Firefox's family, origins for the
  // others.
  manifest.allowed = firefox ? settings.firefoxIds : settings.chromiumOrigins;
  const auto file = target.manifests->file(manifestName(name));
  // The package's own manifest belongs to dpkg: writing over it would make dpkg
  // ask about a changed configuration file at every upgrade.
  if (const auto shipped = findManifest(folder, name).manifest;
      shipped && isPackagedManifest(*shipped)) {
    // The package's manifest counts as success only if it names the same program and allows the
    // same callers; a different description does not matter. Any other difference is an error,
    // since the file is left as it is.
    if (shipped->path == manifest.path && shipped->allowed == manifest.allowed) {
      report.out += prefix(target.label) + name +
                    " is registered by the kuv-browser-helpers package in " + file.string() + "\n";
    } else {
      report.err +=
          "kuv-register: " + prefix(target.label) + "left " + file.string() +
          " alone: the kuv-browser-helpers package installed it; register under other names "
          "(--native-host-name, --extension-host-name)\n";
      report.status = 1;
    }
    return;
  }
  // An empty string means the file was replaced. A failure sets the status and gives up this one
  // manifest, and the caller goes on to the next host.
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
                        const Installation& installation, MadeFolders& made, Report& report) {
  auto opened = target.manifests->open(Place::Create::Yes);
  // Merged before the descriptor is tested, so that folders created on the way to a failed open
  // are still recorded.
  made = mergedFolders(std::move(made), opened.made);
  if (opened.folder.get() < 0) {
    refuse(target.label, opened.problem, notDone("nothing was written", opened, settings), report);
    return;
  }
  // names[i] belongs to kRoles[i], so registeredNames must keep to the order of kRoles.
  const auto names = registeredNames(settings);
  for (std::size_t i = 0; i < kRoles.size(); ++i) {
    // The real program is looked for in hostDirectory, while the manifest names it under
    // `hostFolder`. For one user these differ, the second being the folder of links; system-wide
    // they are the same folder.
    const auto host = installation.hostDirectory / kRoles[i].program;
    if (!isExecutableFile(host)) {
      // A host that is not installed is told on the normal output and leaves the status unchanged,
      // so installing only one of them is not an error.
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
bool mayWrite(const Target& target, const Place& place, const Settings& settings, Report& report) {
  // Opening with Create::No makes this a trial that creates nothing. A negative descriptor with
  // `missing` set still passes, because the later open with Create::Yes can make the folder.
  const auto opened = place.open(Place::Create::No);
  if (opened.folder.get() < 0 && !opened.missing) {
    refuse(target.label, opened.problem, notDone("nothing was written", opened, settings), report);
    return false;
  }
  return true;
}

// A Flatpak browser installed but never started has no folder of its own
// yet: it gets one as Flatpak would make it, the user's alone.
bool makeAppFolder(const Target& target, MadeFolders& made, Report& report) {
  std::error_code ec;
  // symlink_status looks at the link itself, so even a dangling link counts as present and no
  // folder is made in its place. Errors other than "not found" also pass here and are left to the
  // opens that follow.
  if (fs::symlink_status(target.appFolder, ec).type() != fs::file_type::not_found) {
    return true;
  }
  auto outcome = makeFolders(target.appFolder, kUserFolderMode, &made);
  if (outcome.folder.get() < 0) {
    refuse(target.label, outcome.problem,
           "nothing was written; start " + std::string(target.browser->displayName) +
               " once (flatpak run " + std::string(target.browser->flatpakApp) +
               ") and run kuv-register --flatpak again",
           report);
    return false;
  }
  return true;
}

// A Flatpak browser's manifest names a launcher inside the browser's own app folder, and the
// launcher's text is made from the host's path in `userFolder`. That folder must therefore have
// been prepared before this is called.
void registerFlatpak(const Target& target, const fs::path& userFolder, const Settings& settings,
                     MadeFolders& made, Report& report) {
  if (!makeAppFolder(target, made, report)) {
    return;
  }
  const auto launchers = launcherPlace(target.appFolder);
  // Both places are tried before either is created, so a link in the way of the manifests is found
  // while the launcher folder is still unmade.
  if (!mayWrite(target, launchers, settings, report) ||
      !mayWrite(target, *target.manifests, settings, report)) {
    return;
  }
  const auto launcherFolder = launchers.open(Place::Create::Yes);
  const auto manifestFolder = target.manifests->open(Place::Create::Yes);
  for (const auto* opened : {&launcherFolder, &manifestFolder}) {
    made = mergedFolders(std::move(made), opened->made);
    if (opened->folder.get() < 0) {
      refuse(target.label, opened->problem, notDone("nothing was written", *opened, settings),
             report);
      return;
    }
  }
  const auto names = registeredNames(settings);
  for (std::size_t i = 0; i < kRoles.size(); ++i) {
    // The host is looked for in the user's folder of links, where prepareLinks has already run.
    // One that is not there is passed over without a message.
    const auto host = userFolder / kRoles[i].program;
    if (!isPresent(host)) {
      continue;
    }
    const std::string program(kRoles[i].program);
    // The launcher goes first because the manifest names it. If it cannot be written, the host's
    // manifest is skipped too, so none is written for a launcher that failed.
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
  // The files are already in place at this point. The text is reported as an error, but the
  // permission step below still follows.
  if (const auto unseen = unseenManifestsText(*target.browser); !unseen.empty()) {
    report.err += "kuv-register: " + prefix(target.label) + unseen + "\n";
    report.status = 1;
  }
  const auto appId = std::string(target.browser->flatpakApp);
  // The permission is changed only when `grant` is set. If the command fails, the launchers and
  // manifests stay written and the status becomes 1.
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
  // Without `grant` the command is only shown, with what it would allow, and the status is not
  // touched.
  report.out += prefix(target.label) + "to let it start the hosts, run:\n    " +
                commandLine(grantCommand(appId)) + "\n" + prefix(target.label) + "this lets " +
                std::string(target.browser->displayName) +
                " run any program outside its sandbox as you, not only the KUV hosts.\n";
}

// With --flatpak, when none of the browsers found is a Flatpak: that, and
// where one would have been found.
std::string noFlatpakText(const std::vector<Target>& targets, const Settings& settings,
                          const Installation& installation) {
  // One Flatpak target is enough to return an empty text, which adds nothing to the caller's
  // report.
  for (const auto& target : targets) {
    if (target.packaging == Packaging::Flatpak) {
      return {};
    }
  }
  std::string apps;
  // Only chosen browsers that have a Flatpak app ID are listed, joined by commas: two of them give
  // "first, second".
  for (const Browser* browser : chosenBrowsers(settings)) {
    if (!browser->flatpakApp.empty()) {
      apps += (apps.empty() ? "" : ", ") + std::string(browser->flatpakApp);
    }
  }
  return "no Flatpak browser was found: one is found by " + flatpakSearchPlaces(installation.user) +
         ", named by its app ID (" + apps + ")\n";
}

// The user's folder of links the manifests name, made ready, with the
// folders made for it added to `made`; none when it could not be.
std::optional<fs::path> prepareLinks(const Settings& settings, const Installation& installation,
                                     MadeFolders& made, Report& report) {
  const auto userFolder = userHostFolder(installation.user);
  // This must come before prepareUserHostFolder, which creates things; otherwise "nothing was
  // written" would be untrue.
  if (const auto why = reachesIntoApp(userFolder, appFolders(installation.user.home));
      !why.empty()) {
    report.err += "kuv-register: " + why +
                  "; nothing was written: set XDG_DATA_HOME to a folder of your own\n";
    report.status = 1;
    return std::nullopt;
  }
  const auto prepared =
      prepareUserHostFolder(userFolder, installation.hostDirectory, settings.appPath);
  // Taken over before the error is looked at, so the lines about what was done are shown even when
  // the preparation failed.
  report.out += prepared.out;
  made = mergedFolders(std::move(made), prepared.made);
  if (!prepared.error.empty()) {
    report.err += "kuv-register: " + prepared.error + "\n";
    report.status = 1;
    return std::nullopt;
  }
  return userFolder;
}

// What was made is written down whatever else happened, for --uninstall.
void writeDownMade(const fs::path& userFolder, const MadeFolders& made, Report& report) {
  // Merged with the record of earlier runs. A second run that makes no folders would otherwise
  // replace the first run's list with an empty one, and --uninstall would no longer know of them.
  if (const auto error =
          writeMadeFolders(userFolder, mergedFolders(readMadeFolders(userFolder), made));
      !error.empty()) {
    report.err += "kuv-register: " + error + "\n";
    report.status = 1;
  }
}

// Why someone other than root could change a host in `hostDirectory` that a
// manifest would name, or empty.
std::string hostsOthersCanChange(const fs::path& hostDirectory) {
  for (const auto& role : kRoles) {
    const auto host = hostDirectory / role.program;
    // Skipped here as in writeHostManifests: a host that is not installed gets no manifest, so who
    // could change it does not matter.
    if (!isExecutableFile(host)) {
      continue;
    }
    // The program and the folder its partners are started from.
    if (auto why = changeableByOthers(platform::walkPath(host), 2); !why.empty()) {
      return why;
    }
  }
  return {};
}

}  // namespace

// --- For one user -------------------------------------------------------------

void registerForUser(const Settings& settings, const Installation& installation, Report& report) {
  auto [targets, absent] = findForUser(settings, installation);
  if (!absent.empty()) {
    report.out += "skipped, not found for this user: " + idList(absent) + "\n";
  }
  // Leaves before prepareLinks, so a run that finds no browser creates no folders.
  if (targets.empty()) {
    report.err += "kuv-register: none of the chosen browsers is installed here\n";
    report.status = 1;
    return;
  }

  // One record for the whole run: the links and each target add to it, and it is written once
  // after the loop.
  MadeFolders made;
  const auto found = prepareLinks(settings, installation, made, report);
  if (!found) {
    return;
  }
  const auto& userFolder = *found;

  if (settings.flatpak) {
    report.out += noFlatpakText(targets, settings, installation);
  }
  // Browsers can share a manifest folder. The first one writes it; for the next, insert returns
  // false and the report only says which folder it reads.
  std::set<fs::path> written;
  bool registered = false;
  for (const auto& target : targets) {
    if (target.packaging == Packaging::Flatpak) {
      if (!settings.flatpak) {
        report.out += flatpakHint(target);
        continue;
      }
      registerFlatpak(target, userFolder, settings, made, report);
      // Set even when registerFlatpak failed: it means that a registration was tried, and the
      // failure itself shows in the status.
      registered = true;
      continue;
    }
    // `manifests` can be empty, so this test has to stay ahead of the first use of
    // target.manifests below.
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
    writeHostManifests(target, userFolder, settings, installation, made, report);
  }
  writeDownMade(userFolder, made, report);
  // Catches runs where every target was passed over without an error. With only a Flatpak browser
  // found and no --flatpak, just a hint was printed and the status is still 0, so it becomes 1
  // here.
  if (!registered && report.status == 0) {
    report.err += "kuv-register: no browser was registered (see above)\n";
    report.status = 1;
    return;
  }
  report.out += missingApplicationLine(settings, installation);
}

// --- For everyone: needs root -------------------------------------------------

// The administrator's application path, readable by every user's hosts
// whatever root's umask is.
std::string writeSystemAppPath(const fs::path& file, const fs::path& appPath) {
  std::error_code ec;
  // create_directories returns true only when it made the folder, so an existing folder keeps the
  // permissions its administrator gave it. A failure of either call is left in `ec` for the test
  // below.
  if (fs::create_directories(file.parent_path(), ec)) {
    fs::permissions(file.parent_path(),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    ec);
  }
  if (ec) {
    return "cannot create " + file.parent_path().string() + ": " + ec.message();
  }
  return platform::replaceFileAtomically(file, appPath.string() + "\n", kManifestMode);
}

// run also comes here without --system whenever perUserLinux says no, so the check on who can
// change the hosts is tied to the scope.
void registerSystemWide(const Settings& settings, const Installation& installation,
                        Report& report) {
  if (settings.scope == Scope::System) {
    if (const auto why = hostsOthersCanChange(installation.hostDirectory); !why.empty()) {
      report.err +=
          "kuv-register: for every user, the hosts must be programs only root can "
          "change, and " +
          why +
          ": whoever can change them decides what runs for every user; nothing was "
          "written: install them where only root can write, with the kuv-helpers "
          "package or with sudo cmake --install into a prefix only root can change, "
          "such as /usr/local\n";
      report.status = 1;
      return;
    }
  }
  // Written before any manifest. If it fails, the run stops with no browser registered.
  if (settings.appPath) {
    const auto file = fs::path(platform::kSystemSettingsFolder) / kAppPathFile;
    if (const auto error = writeSystemAppPath(file, *settings.appPath); !error.empty()) {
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
    const auto targets = browserFolderTargets(*browser, settings.scope, installation);
    if (targets.empty()) {
      absent.push_back(browser);
      continue;
    }
    anyBrowser = true;
    for (const auto& target : targets) {
      MadeFolders made;  // the system's folders stay: only a user's are written down
      // The manifests name the installed programs directly, because one user's folder of links
      // could not serve everybody.
      writeHostManifests(target, installation.hostDirectory, settings, installation, made, report);
    }
  }
  if (!absent.empty()) {
    report.out += "skipped, not installed system-wide: " + idList(absent) + "\n";
  }
  if (!anyBrowser) {
    report.err += "kuv-register: none of the chosen browsers is installed here\n";
    report.status = 1;
    return;
  }
  report.out += missingApplicationLine(settings, installation);
}

// --- In a folder named with --manifest-folder, for the user -----------------

void registerInFolder(const Settings& settings, const Installation& installation, Report& report) {
  // Both options are dereferenced unchecked. run tests only manifestFolder, so settings that have
  // a folder must also have a kind.
  const ChosenFolder chosen{*settings.manifestFolder, *settings.manifestKind};
  const auto target = folderTarget(chosen, installation);
  // The folder's owner and the way to it are checked before prepareLinks, which is the first step
  // here that changes the disk.
  if (const auto why = notTheUsers(chosen.folder, installation.runningAs); !why.empty()) {
    refuse(target.label, why, "nothing was written", report);
    return;
  }
  if (!mayWrite(target, *target.manifests, settings, report)) {
    return;
  }
  MadeFolders made;
  const auto userFolder = prepareLinks(settings, installation, made, report);
  if (!userFolder) {
    return;
  }
  // Remembered before anything is written, so that --uninstall finds even a
  // registration that failed half-way.
  if (const auto error = rememberFolder(*userFolder, chosen); !error.empty()) {
    refuse(target.label, error, "nothing was written", report);
    return;
  }
  writeHostManifests(target, *userFolder, settings, installation, made, report);
  writeDownMade(*userFolder, made, report);
}

}  // namespace kuv::registration
