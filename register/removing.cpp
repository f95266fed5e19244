/*
 * Undoes a registration: it deletes manifests and Flatpak launchers, then the folders this leaves
 * empty, and collects messages and the exit status in a Report. unregister takes one of three
 * routes: the single folder named in the settings, the folders of browsers that are there
 * (system-wide or not on Linux), or, for a user on Linux, every folder a chosen browser may read.
 * Manifests go through removeManifests on each route, and a count of zero is what leads to a
 * "nothing registered" line. The per-user route ends with the user's host folder and the recorded
 * made folders, in an order that matters.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <tuple>

#include "register/actions.hpp"
#include "register/flatpak_launcher.hpp"
#include "register/flatpak_permissions.hpp"
#include "register/made_folders.hpp"
#include "register/manifest_folders.hpp"
#include "register/targets.hpp"
#include "register/user_host_folder.hpp"

namespace kuv::registration {

namespace fs = std::filesystem;

namespace {

// Removes the manifests kuv-register wrote in the target's folder, then the
// folder when that left it empty; how many manifests were there to look at.
int removeManifests(const Target& target, const Settings& settings, Report& report) {
  const auto opened = target.manifests->open(Place::Create::No);
  // Zero lets the caller say that nothing was registered here. A folder that is there but was not
  // opened returns 1 below, so that line is not added to the error already reported.
  if (opened.missing) {
    return 0;
  }
  if (opened.folder.get() < 0) {
    refuse(target.label, opened.problem, notDone("nothing was removed", opened, settings), report);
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
    // Counted before the ownership check and the removal, so a foreign manifest or a failed unlink
    // still counts as something found. With one manifest of ours and one foreign, seen ends at 2
    // and removed at 1.
    ++seen;
    // An entry that is not a regular file, or whose text was not read or parsed, carries no
    // manifest and is left in place like a foreign one.
    if (!found.manifest || ourRole(*found.manifest, name) == nullptr) {
      report.out +=
          prefix(target.label) + "left " + file.string() + " alone: not written by kuv-register\n";
      continue;
    }
    // Unlinking relative to the open descriptor acts on the very folder that was examined, even if
    // its path has come to lead elsewhere. A failure sets the status but does not stop the loop,
    // so the other names still get their turn.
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
int removeLaunchers(const Target& target, const Settings& settings, Report& report) {
  const auto launchers = launcherPlace(target.appFolder);
  const auto opened = launchers.open(Place::Create::No);
  if (opened.missing) {
    return 0;
  }
  if (opened.folder.get() < 0) {
    refuse(target.label, opened.problem, notDone("nothing was removed", opened, settings), report);
    return 1;
  }
  int removed = 0;
  for (const auto& role : kRoles) {
    const std::string program(role.program);
    const auto text = readIn(opened.folder.get(), program, kMaxLauncherBytes);
    // The tests run left to right, so the unlink is tried only on text that was read and
    // recognised as a launcher; a different file under the same name stays.
    if (text && isLauncherText(*text) && ::unlinkat(opened.folder.get(), program.c_str(), 0) == 0) {
      ++removed;
      report.out += prefix(target.label) + "removed " + launchers.file(program).string() + "\n";
    }
  }
  // Only when it is empty: anything else in it is not ours.
  if (launchers.removeIfEmpty()) {
    report.out += prefix(target.label) + "removed " + launchers.path().string() + "\n";
  }
  // The advice is given only when this run removed a launcher and the permission could be read.
  // The permission itself is not changed here; the user gets the command for that.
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

// Whether `browser` is there for the user by more than the folder
// `manifests` and its parent, which registering another browser may have made.
bool isThereBesides(const Browser& browser, const fs::path& manifests,
                    const Installation& installation) {
  // An install whose trace is some other folder settles it at once. If the trace is the parent of
  // `manifests`, an entry beside `manifests` is needed: a parent holding nothing else gives false,
  // one holding a further file or folder gives true.
  for (const auto& install : findInstalls(browser, installation.user)) {
    if (install.trace != manifests.parent_path()) {
      return true;
    }
    // With an error code the iterator starts at its end when the folder cannot be opened, so an
    // unreadable folder counts as no evidence instead of throwing.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(install.trace, ec)) {
      if (entry.path() != manifests) {
        return true;
      }
    }
  }
  return false;
}

// Removes what was registered in the --manifest-folder folders this run looks
// at, and forgets each; how many manifests there were.
int removeFromFolders(const Settings& settings, const Installation& installation, Report& report) {
  const auto userFolder = userHostFolder(installation.user);
  int seen = 0;
  // The targets are complete before the loop starts, so forgetting a folder does not disturb the
  // iteration. Outside a per-user Linux run the list is empty and the count stays 0.
  for (const auto& target : chosenFolderTargets(settings, installation)) {
    seen += removeManifests(target, settings, report);
    if (const auto error = forgetFolder(userFolder, target.trace); !error.empty()) {
      report.err += "kuv-register: " + prefix(target.label) + error + "\n";
      report.status = 1;
    }
  }
  return seen;
}

}  // namespace

void unregister(const Settings& settings, const Installation& installation, Report& report) {
  if (settings.manifestFolder) {
    if (removeFromFolders(settings, installation, report) == 0) {
      report.out += "nothing registered in " + settings.manifestFolder->string() + "\n";
    }
    // A run for one named folder stops here and leaves browsers, launchers and the user's host
    // folder as they are.
    return;
  }
  std::vector<const Browser*> untouched;
  if (!perUserLinux(settings, installation)) {
    // folderTargets already reports the browsers it does not find, so `untouched` gets only those
    // that are there but had no manifest.
    for (const auto& target : folderTargets(settings, installation, report)) {
      if (removeManifests(target, settings, report) == 0) {
        untouched.push_back(target.browser);
      }
    }
  } else {
    // Whatever it wrote goes, whether or not the browser is still there.
    std::set<fs::path> visited;
    const auto chosen = chosenBrowsers(settings);
    for (const Browser* browser : chosen) {
      int seen = 0;
      const auto folders =
          manifestFolders(*browser, Scope::User, HostPlatform::Linux, installation.user);
      for (std::size_t i = 0; i < folders.size(); ++i) {
        const auto& ordinary = folders[i];
        // A folder that two chosen browsers read is handled once, under the label of the first;
        // for the second it adds nothing to `seen`.
        if (!visited.insert(ordinary.manifestFolder).second) {
          continue;
        }
        // A folder shared with another browser that is there and stays registered.
        if (const Browser* sharer = i > 0 ? findBrowser(browser->alsoReadsFoldersOf) : nullptr;
            sharer != nullptr && std::find(chosen.begin(), chosen.end(), sharer) == chosen.end() &&
            isThereBesides(*sharer, ordinary.manifestFolder, installation)) {
          // Only folders after a browser's own, index 0, can be kept this way. If A also reads B's
          // folder, removing A alone keeps it while B is there; removing A and B together clears
          // it.
          report.out += prefix(std::string(browser->id)) + "kept " +
                        ordinary.manifestFolder.string() + ": " + std::string(sharer->id) +
                        " reads it too\n";
          continue;
        }
        seen += removeManifests({std::string(browser->id),
                                 browser,
                                 Packaging::Ordinary,
                                 ordinary.browserFolder,
                                 ordinaryPlace(ordinary.manifestFolder, installation),
                                 {}},
                                settings, report);
      }
      const auto appFolder = installation.user.home / ".var/app" / browser->flatpakApp;
      // The empty test matters: without an application id, appFolder would be ~/.var/app itself,
      // which can well exist.
      if (!browser->flatpakApp.empty() && isDirectory(appFolder)) {
        const Target flatpak{flatpakLabel(*browser),
                             browser,
                             Packaging::Flatpak,
                             appFolder,
                             flatpakManifestPlace(*browser, appFolder),
                             appFolder};
        seen += removeManifests(flatpak, settings, report);
        // Launchers add to the count, so a leftover launcher without any manifest still keeps the
        // browser off the "nothing registered" line.
        seen += removeLaunchers(flatpak, settings, report);
      }
      if (seen == 0) {
        untouched.push_back(browser);
      }
    }
  }
  if (!untouched.empty()) {
    report.out += "nothing registered with: " + idList(untouched) + "\n";
  }
  if (!perUserLinux(settings, installation)) {
    return;
  }
  const auto userFolder = userHostFolder(installation.user);
  // Read before anything below can delete userFolder, where this record is kept; the removal of
  // empty folders needs it afterwards.
  const auto made = readMadeFolders(userFolder);
  // The per-user folder serves every browser: it goes with the last of them.
  if (settings.browsers.empty()) {
    // This has to come before removeUserHostFolder, because the remembered folders are looked up
    // through userFolder. The count is dropped, as the browsers have been reported on already.
    std::ignore = removeFromFolders(settings, installation, report);
    const auto removed = removeUserHostFolder(userFolder);
    report.out += removed.out;
    if (!removed.error.empty()) {
      report.err += "kuv-register: " + removed.error + "\n";
      report.status = 1;
    }
  }
  // Then every folder made for the user that nothing is left in.
  const auto removal = removeEmptyFolders(made, installation.user.home);
  report.out += removal.out;
  // The record is written back only while its folder exists, and then lists just the folders that
  // were kept. If the folder went above, there is no record left to update.
  if (isDirectory(userFolder)) {
    if (const auto error = writeMadeFolders(userFolder, removal.kept); !error.empty()) {
      report.err += "kuv-register: " + error + "\n";
      report.status = 1;
    }
  }
}

}  // namespace kuv::registration
