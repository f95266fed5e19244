#include "register/app_bundle.hpp"

#include <plist/plist.h>

#include <cstdint>
#include <memory>

#include "native-host/host_settings.hpp"
#include "platform/text_files.hpp"
#include "platform/utf8.hpp"
#include "register/root_owned.hpp"

namespace kuv::registration {

namespace fs = std::filesystem;

namespace {

// Whether the file is a property list at all (XML or binary), whatever it holds.
bool isPropertyList(const fs::path& file) {
  // An application's Info.plist is a few kilobytes.
  constexpr std::size_t kMaxPlistBytes = 16 * 1024 * 1024;
  const auto bytes = platform::readRegularFile(file, kMaxPlistBytes);
  if (!bytes || bytes->empty()) {
    return false;
  }
  plist_t root = nullptr;
  plist_from_memory(bytes->data(), static_cast<std::uint32_t>(bytes->size()), &root);
  const std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
  return root != nullptr;
}

}  // namespace

std::string appBundleProblem(const fs::path& bundle, Scope scope) {
  const auto text = bundle.string();
  if (!platform::isValidUtf8(text)) {
    return "the application path " + text + " is not UTF-8 text, which the hosts cannot read";
  }
  // The hosts read "app-path.txt" trimmed: a path that begins or ends with a
  // space (or another blank) would name another folder there.
  if (platform::trimmedText(text) != text) {
    return "the application path \"" + text +
           "\" begins or ends with a blank, which the hosts trim away when they read it: rename "
           "the folder";
  }
  constexpr std::string_view kNameTheBundle =
      "; name the application's folder, the one that holds Contents/Info.plist";
  constexpr std::string_view kReinstall = "; reinstall the application";
  std::error_code ec;
  if (!fs::is_directory(bundle, ec)) {
    return text + " is not an application bundle: it is not a folder" + std::string(kNameTheBundle);
  }
  const auto plist = bundle / "Contents/Info.plist";
  if (!fs::is_regular_file(plist, ec)) {
    return text + " is not an application bundle: it has no Contents/Info.plist" +
           std::string(kNameTheBundle);
  }
  if (!isPropertyList(plist)) {
    return text +
           " is not an application bundle the hosts can use: Contents/Info.plist is not a "
           "property list" +
           std::string(kReinstall);
  }
  if (!host::bundleShortVersion(bundle)) {
    return text +
           " is not an application bundle the hosts can use: Contents/Info.plist gives no "
           "version (CFBundleShortVersionString)" +
           std::string(kReinstall);
  }
  if (scope == Scope::System) {
    if (const auto why = changeableBundle(bundle); !why.empty()) {
      return "for every user, the application must be one only root can change, and " + why +
             ": whoever can change it decides what every user's host starts; install it where "
             "only root can write, or register it for yourself without --system";
    }
  }
  return {};
}

std::string changeableBundle(const fs::path& bundle) {
  // The bundle, Contents and Info.plist are what the hosts read: nothing
  // may be added there either.
  return changeableByOthers(platform::walkPath(bundle / "Contents/Info.plist"), 3);
}

}  // namespace kuv::registration
