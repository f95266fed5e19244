/*
 * Reports, as text added to the report, what is registered for the browsers found and whether they
 * can start the hosts. The list function gathers the targets, adds the system-wide ones when the
 * setup is a per-user one on Linux, and walks them in that order. Snap and Flatpak targets first
 * get a line on their sandbox, then the manifests of the target's folder follow. Lines about the
 * application close the listing, once for the whole run.
 */
#include <chrono>
#include <set>

#include "platform/terminal_text.hpp"
#include "register/actions.hpp"
#include "register/application_choice.hpp"
#include "register/flatpak_launcher.hpp"
#include "register/flatpak_permissions.hpp"
#include "register/portal_probe.hpp"
#include "register/targets.hpp"

namespace kuv::registration {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kPortalTimeout{2};

void listManifests(const Target& target, const Settings& settings, Report& report) {
  // Asking for a listing should not leave new folders behind, hence no creation.
  const auto opened = target.manifests->open(Place::Create::No);
  // A folder that is merely missing is no error: the loop below still gives a line for each name.
  // Another failure to open it ends this target with one line.
  if (opened.folder.get() < 0 && !opened.missing) {
    report.out +=
        prefix(target.label) + opened.problem + "; " + notDone("not read", opened, settings) + "\n";
    return;
  }
  for (const auto& name : lookedAtNames(settings)) {
    const auto file = target.manifests->file(manifestName(name));
    const auto found =
        opened.folder.get() < 0 ? FoundManifest{} : findManifest(opened.folder.get(), name);
    // Missing is tested before the manifest is looked at, otherwise a name never registered would
    // be called unreadable.
    if (found.type == EntryType::Missing) {
      report.out += prefix(target.label) + name + ": not registered\n";
      continue;
    }
    if (!found.manifest) {
      report.out += prefix(target.label) + name + ": " + file.string() +
                    " is not a readable manifest; run " + registerCommand(target, settings) +
                    " again to write it anew\n";
      continue;
    }
    // Parsing succeeds even when neither allowed key holds a string, so a readable manifest can
    // still let nobody in.
    if (found.manifest->allowed.empty()) {
      report.out += prefix(target.label) + name + ": " + file.string() +
                    " allows no extension to start its host; run " +
                    registerCommand(target, settings) + " again to write it anew\n";
      continue;
    }
    const auto& path = found.manifest->path;
    // The path is empty when the manifest has no "path" string. It comes from a file on disk, so
    // it goes through terminalText before it is shown.
    const bool present = !path.empty() && isExecutableFile(path);
    report.out += prefix(target.label) + name + ": " + file.string() + " -> " +
                  platform::terminalText(path.string()) +
                  (present ? " (exists)" : " (missing: run kuv-register again)") + "\n";
  }
}

void listFlatpakPermission(const Target& target, Report& report) {
  const auto permissions = flatpakPermissions(target.browser->flatpakApp);
  // The error has to be tested first: startsProgramsOutside is false by default, so an unanswered
  // question would otherwise read as a refusal.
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

}  // namespace

void list(const Settings& settings, const Installation& installation, Report& report) {
  std::set<fs::path> listed;
  auto targets = presentTargets(settings, installation, report);
  // The package's manifests serve before anyone registers per user.
  if (perUserLinux(settings, installation)) {
    // Collected in a vector of their own before the insert, since targets is both the input here
    // and the vector that grows. They land behind the per-user targets.
    auto systemWide = systemWideTargets(targets, installation);
    targets.insert(targets.end(), systemWide.begin(), systemWide.end());
  }
  for (const auto& target : targets) {
    // A target without a manifest folder gets its text and nothing else; the code below
    // dereferences manifests freely.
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
      if (!flatpakRegistered(target, settings)) {
        report.out += flatpakHint(target);
      }
      listFlatpakPermission(target, report);
    }
    // Targets can share a folder. insert tells whether the path is new, so its manifests are
    // listed under the first target that names it, while the sandbox lines above still appear for
    // the later ones.
    if (listed.insert(target.manifests->path()).second) {
      listManifests(target, settings, report);
    }
  }
  report.out += applicationLines(settings, installation);
  report.out += missingApplicationLine(settings, installation);
}

}  // namespace kuv::registration
