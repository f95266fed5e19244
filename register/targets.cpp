/*
 * Works out which folders a run deals with and describes each as a Target, which removal and the
 * other actions then open, read and report on. Browsers come from the settings or the full known
 * list; findInstalls or manifestFolders tells where each one is, and the Place helpers turn those
 * folders into something that can be opened. presentTargets joins these routes, choosing by named
 * folder, scope and platform. The remaining functions recognise manifests as kuv-register's own
 * and word the hints and commands shown to the user.
 */
#include "register/targets.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "register/flatpak_launcher.hpp"
#include "register/flatpak_permissions.hpp"
#include "register/user_host_folder.hpp"

namespace kuv::registration {

namespace fs = std::filesystem;

// A path that cannot be examined counts as no directory instead of throwing. A link that leads to
// a directory counts as one.
bool isDirectory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool isPresent(const fs::path& file) {
  std::error_code ec;
  return fs::symlink_status(file, ec).type() != fs::file_type::not_found && !ec;
}

// The result holds addresses, and callers compare browsers by address: unregister when it looks
// for a sharer, systemWideTargets when it skips repeats. A copied Browser would not match.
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

std::string idList(const std::vector<const Browser*>& browsers) {
  std::string list;
  for (const Browser* browser : browsers) {
    list += (list.empty() ? "" : ", ") + std::string(browser->id);
  }
  return list;
}

std::array<std::string, 2> registeredNames(const Settings& settings) {
  return {settings.nativeHostName, settings.extensionHostName};
}

std::vector<std::string> lookedAtNames(const Settings& settings) {
  if (!settings.hostNames.empty()) {
    return settings.hostNames;
  }
  return {settings.nativeHostName, settings.extensionHostName};
}

// Three things must agree: the name inside the manifest with the one it was looked up by, the
// description, and the last part of the program path. The folder in that path is not compared, so
// a manifest pointing at a kuv-native-host installed elsewhere still counts as ours.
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
  // Only a regular file is read. For anything else the type is still returned without a manifest,
  // so callers can tell "something is there" from Missing.
  if (found.type == EntryType::File) {
    if (const auto text = readIn(folder, manifestName(name), kMaxManifestBytes)) {
      found.manifest = parseManifest(*text);
    }
  }
  return found;
}

bool flatpakRegistered(const Target& target, const Settings& settings) {
  const auto opened = target.manifests->open(Place::Create::No);
  if (opened.folder.get() < 0) {
    return !opened.missing;  // a folder that cannot be read is reported where it is read
  }
  // front() needs a non-empty list, which lookedAtNames guarantees: it returns the given names
  // only if there are some, and otherwise the two default ones.
  return entryIn(opened.folder.get(), manifestName(lookedAtNames(settings).front())) !=
         EntryType::Missing;
}

std::string suggestedCommand(const std::vector<std::string>& extra, const Settings& settings) {
  auto argv = extra;
  argv.insert(argv.end(), settings.arguments.begin(), settings.arguments.end());
  return commandLine(argv);
}

std::string registerCommand(const Target& target, const Settings& settings) {
  // This suffix is the one systemWideTargets appends to its labels; the two texts must stay
  // identical, or a system-wide target in a per-user run would get the command without sudo.
  if (settings.scope == Scope::System || target.label.ends_with(" (system-wide)")) {
    return "sudo kuv-register --system";
  }
  return target.packaging == Packaging::Flatpak ? "kuv-register --flatpak" : "kuv-register";
}

std::string notDone(std::string_view ending, const Place::Opened& opened,
                    const Settings& settings) {
  std::string text(ending);
  // Without a remedy the ending stands alone. With one, "nothing was removed" grows into "nothing
  // was removed; <remedy> and run <command> again", where the command repeats the user's own
  // arguments.
  if (!opened.remedy.empty()) {
    text += "; " + opened.remedy + " and run " + suggestedCommand({"kuv-register"}, settings) +
            " again";
  }
  return text;
}

std::string unseenManifestsText(const Browser& browser) {
  // Returning here spares the permission query for browsers that need no persistent folder.
  if (browser.flatpakPersistent.empty()) {
    return {};
  }
  const auto permissions = flatpakPermissions(browser.flatpakApp);
  const auto& kept = permissions.persistent;
  // If the permissions could not be read, nothing is said, since the warning below would then be a
  // guess.
  if (!permissions.error.empty() ||
      std::find(kept.begin(), kept.end(), browser.flatpakPersistent) != kept.end()) {
    return {};
  }
  const auto persist = std::string(browser.flatpakPersistent);
  return std::string(browser.displayName) +
         " in its sandbox will not see these manifests: it keeps no ~/" + persist +
         " of its own (persistent=" + persist + " in flatpak info --show-permissions " +
         std::string(browser.flatpakApp) +
         "); to have it kept, run: " + commandLine(persistCommand(persist, browser.flatpakApp));
}

std::vector<std::string> manifestNamesIn(const Target& target) {
  std::vector<std::string> names;
  if (!target.manifests) {
    return names;
  }
  auto opened = target.manifests->open(Place::Create::No);
  if (opened.folder.get() < 0) {
    return names;
  }
  // The listing takes the descriptor it is given: it gets one of its own.
  DIR* listing = ::fdopendir(::dup(opened.folder.get()));
  if (listing == nullptr) {
    return names;
  }
  constexpr std::string_view kSuffix = ".json";
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view file(entry->d_name);
    // The strict size comparison drops a file called just ".json", whose name would be empty,
    // while "a.json" yields "a". Links and folders with the suffix fail the type test.
    if (file.size() > kSuffix.size() && file.ends_with(kSuffix) &&
        entryIn(opened.folder.get(), std::string(file)) == EntryType::File) {
      // emplace_back makes a string of its own; the view points into the directory entry, which
      // the next readdir may overwrite.
      names.emplace_back(file.substr(0, file.size() - kSuffix.size()));
    }
  }
  ::closedir(listing);
  return names;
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
  // Root writes only the system-wide folders, which every user's browser reads.
  constexpr mode_t kSystemFolderMode = 0755;
  // The mode follows the effective user and not the scope: uid 0 gets 0755, so that other users'
  // browsers can enter the folder, and any other uid gets kUserFolderMode.
  return Place::ordinary(folder, appFolders(installation.user.home),
                         installation.runningAs == 0 ? kSystemFolderMode : kUserFolderMode);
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

namespace {

std::vector<Target> userTargets(const Browser& browser, const Installation& installation) {
  std::vector<Target> targets;
  for (const auto& install : findInstalls(browser, installation.user)) {
    // The target starts without a place for manifests. An install that is no Flatpak and names no
    // manifest folder keeps it that way, yet is still returned, so callers must test `manifests`
    // before opening it.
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

}  // namespace

UserFindings findForUser(const Settings& settings, const Installation& installation) {
  UserFindings findings;
  for (const Browser* browser : chosenBrowsers(settings)) {
    auto found = userTargets(*browser, installation);
    // Absent means that no install at all was found; a browser with an install that cannot take
    // manifests still counts as found.
    if (found.empty()) {
      findings.absent.push_back(browser);
    }
    findings.targets.insert(findings.targets.end(), found.begin(), found.end());
  }
  return findings;
}

std::vector<Target> browserFolderTargets(const Browser& browser, Scope scope,
                                         const Installation& installation) {
  std::vector<Target> targets;
  // Stopping at the first missing folder gives an empty result when the browser's own folder is
  // not there, and folderTargets reads that as absent. If only the second folder is missing, the
  // first target is still returned.
  for (const auto& folder :
       manifestFolders(browser, scope, installation.platform, installation.user)) {
    if (!isDirectory(folder.browserFolder)) {
      break;  // the browser's own folder comes first and tells whether it is there
    }
    targets.push_back({std::string(browser.id),
                       &browser,
                       Packaging::Ordinary,
                       folder.browserFolder,
                       ordinaryPlace(folder.manifestFolder, installation),
                       {}});
  }
  return targets;
}

std::vector<Target> folderTargets(const Settings& settings, const Installation& installation,
                                  Report& report) {
  std::vector<Target> targets;
  std::vector<const Browser*> absent;
  for (const Browser* browser : chosenBrowsers(settings)) {
    auto found = browserFolderTargets(*browser, settings.scope, installation);
    if (found.empty()) {
      absent.push_back(browser);
      continue;
    }
    targets.insert(targets.end(), found.begin(), found.end());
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

Target folderTarget(const ChosenFolder& chosen, const Installation& installation) {
  // The folder's path serves as the label, as no particular browser was named, and also as the
  // trace, which removal later uses to forget the folder.
  return {chosen.folder.string(),
          &kindBrowser(chosen.kind),
          Packaging::Ordinary,
          chosen.folder,
          ordinaryPlace(chosen.folder, installation),
          {}};
}

std::vector<Target> chosenFolderTargets(const Settings& settings,
                                        const Installation& installation) {
  std::vector<Target> targets;
  // Remembered folders play a part only in per-user runs on Linux; any other run gets an empty
  // list, even with a folder named.
  if (!perUserLinux(settings, installation)) {
    return targets;
  }
  const auto remembered = rememberedFolders(userHostFolder(installation.user));
  if (settings.manifestFolder) {
    ChosenFolder chosen{*settings.manifestFolder, BrowserFamily::Chromium};
    const auto known = std::find_if(remembered.begin(), remembered.end(), [&](const auto& folder) {
      return folder.folder == chosen.folder;
    });
    // The kind given on the command line wins, then the remembered one, then the Chromium default
    // set above. A folder remembered as Firefox and named without a kind thus stays Firefox.
    if (settings.manifestKind) {
      chosen.kind = *settings.manifestKind;
    } else if (known != remembered.end()) {
      chosen.kind = known->kind;
    }
    targets.push_back(folderTarget(chosen, installation));
  } else if (settings.browsers.empty()) {
    // Reached only when neither a folder nor a browser was named. A run limited to certain
    // browsers falls through with no targets and leaves the remembered folders out.
    for (const auto& chosen : remembered) {
      targets.push_back(folderTarget(chosen, installation));
    }
  }
  return targets;
}

std::vector<Target> presentTargets(const Settings& settings, const Installation& installation,
                                   Report& report) {
  if (settings.manifestFolder) {
    return chosenFolderTargets(settings, installation);
  }
  if (!perUserLinux(settings, installation)) {
    // folderTargets adds the line about absent browsers itself; the per-user route below has to do
    // so from its findings.
    return folderTargets(settings, installation, report);
  }
  auto findings = findForUser(settings, installation);
  if (!findings.absent.empty()) {
    report.out += "not found for this user: " + idList(findings.absent) + "\n";
  }
  auto folders = chosenFolderTargets(settings, installation);
  findings.targets.insert(findings.targets.end(), folders.begin(), folders.end());
  // The explicit move is needed because a member of a local object is not moved automatically on
  // return; without it the whole vector would be copied.
  return std::move(findings.targets);
}

std::string grantAdvice(const Browser& browser) {
  return "run kuv-register --flatpak --grant --browser " + std::string(browser.id) +
         " (or: " + commandLine(grantCommand(browser.flatpakApp)) + ")";
}

std::vector<Target> systemWideTargets(const std::vector<Target>& userTargets,
                                      const Installation& installation) {
  std::vector<Target> targets;
  std::set<const Browser*> seen;
  for (const auto& user : userTargets) {
    // The order of these tests matters: insert runs last, so a Flatpak or a target without a place
    // does not mark its browser as seen. A browser found first as a Flatpak and then as an
    // ordinary install is still looked up system-wide, and a second ordinary install of it is
    // skipped.
    if (user.packaging == Packaging::Flatpak || !user.manifests ||
        !seen.insert(user.browser).second) {
      continue;
    }
    for (auto target : browserFolderTargets(*user.browser, Scope::System, installation)) {
      target.label += " (system-wide)";
      targets.push_back(std::move(target));
    }
  }
  return targets;
}

}  // namespace kuv::registration
