#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "platform/path_walk.hpp"
#include "platform/terminal_text.hpp"
#include "register/actions.hpp"
#include "register/app_folders.hpp"
#include "register/flatpak_launcher.hpp"
#include "register/flatpak_permissions.hpp"
#include "register/host_check.hpp"
#include "register/root_owned.hpp"
#include "register/targets.hpp"
#include "register/user_host_folder.hpp"

namespace kuv::registration {

namespace fs = std::filesystem;

namespace {

// A host answers its first message in milliseconds; a Flatpak browser's sandbox
// takes a few seconds to start the first time.
constexpr std::chrono::seconds kCheckTimeout{15};

struct CheckCount {
  int answered = 0;
  int failed = 0;
};

// Why root must not start the program `walked` reached for the manifest
// `name` in `folder`, or empty: as root, only what root's own manifests in
// folders only root can change name is started, and only when root alone can
// change every folder and link on the way to it and the program itself.
std::string rootWouldNotStart(int folder, const std::string& name,
                              const platform::WalkedPath& walked) {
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
  // The program and the folder it finds its partners in.
  return changeableByOthers(walked, 2);
}

// How `manifest` names a path through an app's folder, as the sentence that
// refuses to start it says it; empty when it does not.
std::string throughAppFolder(const fs::path& manifest, const fs::path& named,
                             const platform::WalkedPath& walked, const AppFolders& apps) {
  const auto crossing = crossingOf(named, walked, apps);
  if (!crossing) {
    return {};
  }
  const auto names = platform::terminalText(manifest.string()) + " names " +
                     platform::terminalText(named.string());
  const auto link = platform::terminalText(linkText(*crossing));
  switch (crossing->kind) {
    case AppFolderCrossing::Kind::Inside:
      return names + ", inside a sandboxed app's folder";
    case AppFolderCrossing::Kind::LinkOut:
      return names + ", inside a sandboxed app's folder, where " + link;
    case AppFolderCrossing::Kind::LinkInto:
      break;
  }
  return names + ", and " + link + ", into " +
         platform::terminalText(crossing->appFolder.string()) + ", a sandboxed app's folder";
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
  // Judged on what the path met on the way, and started as it was reached.
  const auto walked = platform::walkPath(manifest.path);
  if (const auto why =
          throughAppFolder(file, manifest.path, walked, appFolders(installation.user.home));
      !why.empty()) {
    fail(why + ", which that app can change: not started; run " + againCommand(settings) +
         " again");
    return;
  }
  if (installation.runningAs == 0 && walked.error == 0) {
    if (const auto why = rootWouldNotStart(folder, name, walked); !why.empty()) {
      fail("not started as root: " + platform::terminalText(why));
      return;
    }
  }
  // Chromium passes the calling extension's origin; Firefox the manifest
  // and the add-on's ID.
  HostStart start{manifest.path, {manifest.path.string()}, false, walked.entry.get()};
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
        fail("missing launcher " + platform::terminalText(launcher.string()) +
             ": run kuv-register --flatpak again");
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
    report.out +=
        prefix(target.label) + opened.problem + "; " + notDone("not read", opened, settings) + "\n";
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
      report.out += line + file.string() + " is not a readable manifest; run " +
                    registerCommand(target, settings) + " again to write it anew\n";
      ++count.failed;
      continue;
    }
    if (found.manifest->allowed.empty()) {
      report.out += line + file.string() + " allows no extension to start its host; run " +
                    registerCommand(target, settings) + " again to write it anew\n";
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

}  // namespace

void check(const Settings& settings, const Installation& installation, Report& report) {
  const auto targets = presentTargets(settings, installation, report);
  std::set<fs::path> checked;
  CheckCount count;
  for (const auto& target : targets) {
    if (!target.manifests || !checked.insert(target.manifests->path()).second) {
      continue;
    }
    // Found but never registered: --check would otherwise pass it over without a word.
    if (target.packaging == Packaging::Flatpak && !flatpakRegistered(target, settings)) {
      report.out += flatpakHint(target);
      continue;
    }
    checkTarget(target, settings, installation, count, report);
  }
  // Before anyone registers per user, the package's manifests answer.
  if (perUserLinux(settings, installation)) {
    for (const auto& target : systemWideTargets(targets, installation)) {
      if (!checked.insert(target.manifests->path()).second) {
        continue;
      }
      checkTarget(target, settings, installation, count, report);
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

}  // namespace kuv::registration
