#include "register/registration.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <system_error>

#include "platform/atomic_file.hpp"
#include "register/host_manifest.hpp"
#include "register/packaged_manifests.hpp"

namespace kuv::registration {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAppPathFile = "app-path.txt";

// The description marks a manifest as one this command wrote, together with
// the name of the program it points at; manifests of anyone else are left alone.
struct HostRole {
  std::string_view program;
  std::string_view description;
  const std::string& manifestName;
};

std::array<HostRole, 2> hostRoles(const Settings& settings) {
  return {HostRole{kNativeHostProgram, "KUV browser helper", settings.nativeHostName},
          HostRole{kExtensionHostProgram, "KUV Extension helper", settings.extensionHostName}};
}

bool isExecutableFile(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

bool isDirectory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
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

bool writtenByUs(const HostManifest& manifest, const HostRole& role) {
  return manifest.name == role.manifestName && manifest.description == role.description &&
         manifest.path.filename() == role.program;
}

fs::path manifestFile(const ManifestFolder& folder, const HostRole& role) {
  return folder.manifestFolder / (role.manifestName + ".json");
}

// Present even as a dangling link: that is a manifest someone wrote too.
bool isPresent(const fs::path& file) {
  std::error_code ec;
  return fs::symlink_status(file, ec).type() != fs::file_type::not_found && !ec;
}

std::string label(const Browser& browser) {
  return std::string(browser.id) + ": ";
}

void registerOne(const Browser& browser, const ManifestFolder& folder, const HostRole& role,
                 const Settings& settings, const Installation& installation, Report& report) {
  const auto host = installation.hostDirectory / role.program;
  if (!isExecutableFile(host)) {
    report.out += label(browser) + "skipped " + role.manifestName + ": " + host.string() +
                  " does not exist\n";
    return;
  }
  HostManifest manifest{role.manifestName, std::string(role.description), host, {}};
  manifest.allowed =
      browser.family == BrowserFamily::Firefox ? settings.firefoxIds : settings.chromiumOrigins;
  const auto file = manifestFile(folder, role);
  // The package's own manifest belongs to dpkg: writing over it would make dpkg
  // ask about a changed configuration file at every upgrade.
  if (const auto shipped = readManifest(file); shipped && isPackagedManifest(*shipped)) {
    if (shipped->path == manifest.path && shipped->allowed == manifest.allowed) {
      report.out += label(browser) + role.manifestName +
                    " is registered by the kuv-helpers package in " + file.string() + "\n";
    } else {
      report.err += "kuv-register: " + label(browser) + "left " + file.string() +
                    " alone: the kuv-helpers package installed it; register under other names "
                    "(--native-host-name, --extension-host-name)\n";
      report.status = 1;
    }
    return;
  }
  if (const auto error = platform::replaceFileAtomically(
          file, manifestText(manifest, browser.family), S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH);
      !error.empty()) {
    report.err += "kuv-register: " + label(browser) + error + "\n";
    report.status = 1;
    return;
  }
  report.out += label(browser) + "registered " + role.manifestName + " in " + file.string() + "\n";
}

void unregisterOne(const Browser& browser, const ManifestFolder& folder, const HostRole& role,
                   Report& report) {
  const auto file = manifestFile(folder, role);
  if (!isPresent(file)) {
    report.out += label(browser) + role.manifestName + " is not registered\n";
    return;
  }
  const auto manifest = readManifest(file);
  if (!manifest || !writtenByUs(*manifest, role)) {
    report.out +=
        label(browser) + "left " + file.string() + " alone: not written by kuv-register\n";
    return;
  }
  if (::unlink(file.c_str()) != 0) {
    report.err += "kuv-register: " + label(browser) + "cannot remove " + file.string() + ": " +
                  std::generic_category().message(errno) + "\n";
    report.status = 1;
    return;
  }
  report.out += label(browser) + "removed " + file.string() + "\n";
}

void listOne(const Browser& browser, const ManifestFolder& folder, const HostRole& role,
             Report& report) {
  const auto file = manifestFile(folder, role);
  if (!isPresent(file)) {
    report.out += label(browser) + role.manifestName + ": not registered\n";
    return;
  }
  const auto manifest = readManifest(file);
  if (!manifest) {
    report.out +=
        label(browser) + role.manifestName + ": " + file.string() + " is not a readable manifest\n";
    return;
  }
  const bool present = !manifest->path.empty() && isExecutableFile(manifest->path);
  report.out += label(browser) + role.manifestName + ": " + file.string() + " -> " +
                manifest->path.string() + (present ? " (exists)" : " (missing)") + "\n";
}

std::string writeAppPath(const Settings& settings, const Installation& installation) {
  const auto file = installation.hostDirectory / kAppPathFile;
  return platform::replaceFileAtomically(file, settings.appPath->string() + "\n",
                                         S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH);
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
  if (settings.action == Action::Register && settings.appPath) {
    if (const auto error = writeAppPath(settings, installation); !error.empty()) {
      report.err += "kuv-register: " + error + "\n";
      report.status = 1;
      return report;
    }
    report.out += std::string(kAppPathFile) + ": " + settings.appPath->string() + " in " +
                  (installation.hostDirectory / kAppPathFile).string() + "\n";
  }
  bool anyBrowser = false;
  for (const Browser* browser : chosenBrowsers(settings)) {
    const auto folder =
        manifestFolder(*browser, settings.scope, installation.platform, installation.user);
    if (!isDirectory(folder.browserFolder)) {
      report.out +=
          label(*browser) + "skipped: " + folder.browserFolder.string() + " does not exist\n";
      continue;
    }
    anyBrowser = true;
    if (settings.action == Action::Register) {
      std::error_code ec;
      fs::create_directories(folder.manifestFolder, ec);
      if (ec) {
        report.err += "kuv-register: " + label(*browser) + "cannot create " +
                      folder.manifestFolder.string() + ": " + ec.message() + "\n";
        report.status = 1;
        continue;
      }
    }
    for (const auto& role : hostRoles(settings)) {
      switch (settings.action) {
        case Action::Register:
          registerOne(*browser, folder, role, settings, installation, report);
          break;
        case Action::Unregister:
          unregisterOne(*browser, folder, role, report);
          break;
        case Action::List:
          listOne(*browser, folder, role, report);
          break;
      }
    }
  }
  if (!anyBrowser && settings.action == Action::Register) {
    report.err += "kuv-register: none of the chosen browsers is installed here\n";
    report.status = 1;
  }
  return report;
}

}  // namespace kuv::registration
