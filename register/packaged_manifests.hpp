#pragma once

// The manifests the kuv-helpers Debian package ships in the system-wide
// folders. dpkg owns them (those under /etc as conffiles), so kuv-register
// must never write over one: a changed conffile makes dpkg ask the user at
// every upgrade. They carry descriptions of their own, which keeps
// `kuv-register --uninstall` and the package's purge from taking them for
// manifests kuv-register wrote.

#include <filesystem>
#include <string>
#include <vector>

#include "register/host_manifest.hpp"
#include "register/settings.hpp"

namespace kuv::registration {

struct PackagedManifest {
  std::filesystem::path file;  // absolute, where the package installs it
  BrowserFamily family = BrowserFamily::Chromium;
  HostManifest manifest;
};

// One manifest per host for each known browser's system-wide folder on Linux
// that a Debian package may write (not those under /etc/opt), naming the
// hosts in hostDirectory and allowing what the settings allow.
[[nodiscard]] std::vector<PackagedManifest> packagedManifests(
    const Settings& settings, const std::filesystem::path& hostDirectory);

// Whether a manifest found on disk is one the package shipped.
[[nodiscard]] bool isPackagedManifest(const HostManifest& manifest);

}  // namespace kuv::registration
