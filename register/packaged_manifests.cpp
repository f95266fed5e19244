/*
 * Pairs the known browsers with the two hosts to build the manifests a Debian package carries, and
 * recognises such a manifest when it is met again. Both directions share one table of roles:
 * building copies its description and program name into a manifest, and recognising compares
 * against them. A changed description therefore makes manifests from earlier packages
 * unrecognised.
 */
#include "register/packaged_manifests.hpp"

#include <array>
#include <string_view>

namespace kuv::registration {

namespace {

struct PackagedRole {
  std::string_view program;
  std::string_view description;
};

constexpr std::array kPackagedRoles{
    PackagedRole{kNativeHostProgram, "KUV browser helper (kuv-browser-helpers package)"},
    PackagedRole{kExtensionHostProgram, "KUV Extension helper (kuv-browser-helpers package)"},
};

}  // namespace

std::vector<PackagedManifest> packagedManifests(const Settings& settings,
                                                const std::filesystem::path& hostDirectory) {
  std::vector<PackagedManifest> manifests;
  for (const auto& browser : knownBrowsers()) {
    const auto folders =
        manifestFolders(browser, Scope::System, HostPlatform::Linux, UserFolders{});
    if (browser.reported || folders.empty()) {
      continue;
    }
    // Only the browser's first system-wide folder gets manifests; the test above ensures that
    // there is one.
    const auto& folder = folders.front();
    // /etc/opt belongs to add-on software installed in /opt, never to a Debian
    // package: the browsers that read only there get their manifests from
    // `kuv-register --system`.
    if (folder.browserFolder.string().starts_with("/etc/opt/")) {
      continue;
    }
    for (const auto& role : kPackagedRoles) {
      // The name follows the settings and also names the file: "a.b" gives "a.b.json".
      const auto& name =
          role.program == kNativeHostProgram ? settings.nativeHostName : settings.extensionHostName;
      PackagedManifest packaged;
      packaged.file = folder.manifestFolder / (name + ".json");
      packaged.family = browser.family;
      packaged.manifest =
          HostManifest{name, std::string(role.description), hostDirectory / role.program,
                       browser.family == BrowserFamily::Firefox ? settings.firefoxIds
                                                                : settings.chromiumOrigins};
      manifests.push_back(std::move(packaged));
    }
  }
  return manifests;
}

bool isPackagedManifest(const HostManifest& manifest) {
  for (const auto& role : kPackagedRoles) {
    // Both must match. The manifest's name is not compared, because it can be configured.
    if (manifest.description == role.description && manifest.path.filename() == role.program) {
      return true;
    }
  }
  return false;
}

}  // namespace kuv::registration
