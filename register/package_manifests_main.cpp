// kuv-package-manifests: a build tool that writes the system-wide manifests
// the Debian package ships, from the same defaults, checks and manifest code
// as kuv-register, so that the two can never disagree on a name or a format.
//
//   kuv-package-manifests <staging-root> <conffiles> <host-dir> [--origin ...]
//       [--firefox-id ...] [--native-host-name ...] [--extension-host-name ...]
//
// Each manifest goes to <staging-root>/<absolute path on the installed
// system>; <conffiles> lists the ones under /etc, as dpkg's conffiles file.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/full_write.hpp"
#include "register/packaged_manifests.hpp"
#include "register/register_options.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kuv::registration;

constexpr mode_t kReadableByAll = S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;

int fail(const std::string& message) {
  (void)kuv::platform::writeAll(STDERR_FILENO, "kuv-package-manifests: " + message + "\n");
  return 1;
}

std::string writeAll(const fs::path& root, const fs::path& conffiles,
                     const std::vector<PackagedManifest>& manifests) {
  std::error_code ec;
  // The folder holds only this tool's output: a manifest of a name no longer
  // configured must not end up in the package.
  fs::remove_all(root, ec);
  std::string conffileList;
  for (const auto& packaged : manifests) {
    const auto target = root / packaged.file.relative_path();
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
      return "cannot create " + target.parent_path().string() + ": " + ec.message();
    }
    if (auto error = kuv::platform::replaceFileAtomically(
            target, manifestText(packaged.manifest, packaged.family), kReadableByAll);
        !error.empty()) {
      return error;
    }
    if (packaged.file.string().starts_with("/etc/")) {
      conffileList += packaged.file.string() + "\n";
    }
  }
  return kuv::platform::replaceFileAtomically(conffiles, conffileList, kReadableByAll);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    return fail("usage: kuv-package-manifests <staging-root> <conffiles> <host-dir> [options]");
  }
  const fs::path root = argv[1];
  const fs::path conffiles = argv[2];
  const fs::path hostDirectory = argv[3];
  if (!hostDirectory.is_absolute()) {
    return fail("the host folder must be absolute: " + hostDirectory.string());
  }
  const std::vector<std::string_view> options(argv + 4, argv + argc);
  const auto parsed = parseCommandLine(options);
  if (const auto* error = std::get_if<UsageError>(&parsed)) {
    return fail(error->message);
  }
  const auto* settings = std::get_if<Settings>(&parsed);
  if (settings == nullptr || settings->action != Action::Register ||
      settings->scope != Scope::User || !settings->browsers.empty() || settings->appPath ||
      settings->flatpak || settings->grant) {
    return fail("only --origin, --firefox-id and the host names can be given");
  }
  if (auto error = writeAll(root, conffiles, packagedManifests(*settings, hostDirectory));
      !error.empty()) {
    return fail(error);
  }
  return 0;
}
