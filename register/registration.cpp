#include "register/registration.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "register/actions.hpp"
#include "register/flatpak_launcher.hpp"
#include "register/targets.hpp"

namespace kuv::registration {

namespace fs = std::filesystem;

namespace {

// The command line a person typed, as they would type it again with `extra` in front.
std::string suggested(const std::vector<std::string>& extra, const Settings& settings) {
  auto argv = extra;
  argv.insert(argv.end(), settings.arguments.begin(), settings.arguments.end());
  return commandLine(argv);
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
