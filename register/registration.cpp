/*
 * Finds the installed hosts and carries out one requested action. run first asks whether this user
 * may do it at all, then whether the host names given are known, and only then hands a shared
 * Report to the function for the action. A refusal ends with status 1 and an unknown name with
 * status 2; otherwise the action sets the status. The helpers return an empty string for "no
 * objection", so a new check has to keep to that.
 */
#include "register/registration.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "platform/closest_name.hpp"
#include "platform/program_info.hpp"
#include "register/actions.hpp"
#include "register/app_bundle.hpp"
#include "register/flatpak_launcher.hpp"
#include "register/register_options.hpp"
#include "register/targets.hpp"

namespace kuv::registration {

namespace fs = std::filesystem;

namespace {

// Root without --system (sudo -E, or a sudo that keeps HOME): what was asked,
// and the commands that do it, as the person would type them.
std::string rootRefusal(const Settings& settings) {
  const auto yours = suggestedCommand({"kuv-register"}, settings);
  const auto everyone = suggestedCommand({"sudo", "kuv-register", "--system"}, settings);
  // The cases run from narrow to general. Flatpak browsers and an application others could change
  // both rule out --system, so those answers offer only the command without sudo; the last one
  // offers both.
  if (settings.action == Action::Register) {
    const std::string head = "as root, kuv-register registers only with --system";
    if (settings.flatpak) {
      return head + ", which does not register Flatpak browsers: to register for yourself, run " +
             yours + " without sudo";
    }
    if (settings.appPath) {
      if (const auto why = changeableBundle(*settings.appPath); !why.empty()) {
        return head + ", which needs an application only root can change, and " + why +
               ": to register for yourself, run " + yours + " without sudo";
      }
    }
    return head + ": to register for every user, run " + everyone +
           "; to register for yourself alone, run " + yours + " without sudo";
  }
  // Register has returned above, so what is neither List nor Check is Unregister. For List the
  // text reads "--list works only with --system: to list the system-wide registrations, run ...".
  const auto [flag, verb] = settings.action == Action::List    ? std::pair{"--list", "list"}
                            : settings.action == Action::Check ? std::pair{"--check", "check"}
                                                               : std::pair{"--uninstall", "remove"};
  return std::string("as root, kuv-register ") + flag + " works only with --system: to " + verb +
         " the system-wide registrations, run " + everyone + "; to " + verb + " yours, run " +
         yours + " without sudo";
}

// Why this run must not go ahead as it was asked, or empty.
std::string refusal(const Settings& settings, const Installation& installation) {
  // Listing and checking only look, so they need neither root with --system nor a home folder of
  // one's own.
  const bool writes = settings.action == Action::Register || settings.action == Action::Unregister;
  if (settings.scope == Scope::System) {
    if (writes && installation.runningAs != 0) {
      return "--system changes the system-wide folders, which needs root: run " +
             suggestedCommand({"sudo", "kuv-register"}, settings);
    }
    return {};
  }
  // Outside Linux the tests for root and for the home folder's owner do not apply; only
  // --manifest-folder is turned down.
  if (installation.platform != HostPlatform::Linux) {
    return settings.manifestFolder ? "--manifest-folder works on Linux only" : std::string();
  }
  if (installation.runningAs == 0) {
    return rootRefusal(settings);
  }
  struct stat info {};
  // A home folder that cannot be examined is not refused here, only one with another owner. For
  // example, uid 1000 with HOME pointing to a folder of uid 1001 is stopped before files are
  // written there.
  if (writes && ::stat(installation.user.home.c_str(), &info) == 0 &&
      info.st_uid != installation.runningAs) {
    return "the home folder " + installation.user.home.string() + " belongs to uid " +
           std::to_string(info.st_uid) + ", not to you (uid " +
           std::to_string(installation.runningAs) +
           "): nothing was written; run kuv-register as its owner";
  }
  return {};
}

// Every folder --list, --check and --uninstall may look at.
// A name is known where any browser has it, chosen or not.
std::vector<Target> lookedAtTargets(Settings settings, const Installation& installation) {
  // `settings` is a copy, so dropping the choice of browsers here does not change what the action
  // works on later.
  settings.browsers.clear();
  Report ignored;
  if (!perUserLinux(settings, installation)) {
    return folderTargets(settings, installation, ignored);
  }
  auto targets = findForUser(settings, installation).targets;
  // Taken from the user's targets before the list grows, then appended, so a name registered only
  // system-wide is known as well.
  auto systemWide = systemWideTargets(targets, installation);
  targets.insert(targets.end(), systemWide.begin(), systemWide.end());
  return targets;
}

// The first of the host names asked for that is neither one of the hosts'
// names nor a manifest in any of those folders, said as a command-line error.
std::string unknownHostName(const Settings& settings, const Installation& installation) {
  if (settings.hostNames.empty()) {
    return {};
  }
  std::vector<std::string> known;
  // Keeps the first place of each name and drops repeats. With the default names in use, the four
  // names below give two entries.
  const auto add = [&known](const std::string& name) {
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      known.push_back(name);
    }
  };
  for (const auto& name :
       {settings.nativeHostName, settings.extensionHostName, std::string(kDefaultNativeHostName),
        std::string(kDefaultExtensionHostName)}) {
    add(name);
  }
  std::vector<std::string> found;
  for (const auto& target : lookedAtTargets(settings, installation)) {
    for (auto& name : manifestNamesIn(target)) {
      found.push_back(std::move(name));
    }
  }
  // Sorted so that the names in the message do not depend on the order in which the folders were
  // read; the configured and default names still come first.
  std::sort(found.begin(), found.end());
  for (const auto& name : found) {
    add(name);
  }
  for (const auto& name : settings.hostNames) {
    if (std::find(known.begin(), known.end(), name) != known.end()) {
      continue;
    }
    std::string list;
    for (const auto& each : known) {
      list += (list.empty() ? "" : ", ") + each;
    }
    const auto meant = platform::closestName(name, known);
    return "unknown host name \"" + name + "\"" + (meant ? ": did you mean " + *meant + "?" : "") +
           " (known: " + list + ")";
  }
  return {};
}

}  // namespace

// Tries the installed layout first: /usr/bin/kuv-register gives /usr/lib/kuv-helpers, then
// /usr/bin. The native host's program alone decides, so a folder without it is passed over. A
// relative path is taken from the working folder.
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
  if (const auto unknown = unknownHostName(settings, installation); !unknown.empty()) {
    report.err = platform::usageErrorText("kuv-register", unknown);
    report.status = 2;
    return report;
  }
  switch (settings.action) {
    case Action::Register:
      // Asked first, because a named folder takes the place of the search for browsers in both
      // other branches.
      if (settings.manifestFolder) {
        registerInFolder(settings, installation, report);
      } else if (perUserLinux(settings, installation)) {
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
