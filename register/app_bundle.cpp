#include "register/app_bundle.hpp"

#include <plist/plist.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "native-host/host_settings.hpp"
#include "platform/text_files.hpp"
#include "platform/utf8.hpp"

namespace kuv::registration {

namespace fs = std::filesystem;

namespace {

std::string ownerName(uid_t uid) {
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
  }
  return "uid " + std::to_string(uid);
}

// Why someone other than root could change `path` (replace it, or what it
// holds), or empty. A folder anyone may write keeps others' entries safe only
// with its sticky bit, as /tmp has.
std::string changeableByOthers(const fs::path& path, bool last) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return path.string() + " cannot be examined";
  }
  if (info.st_uid != 0) {
    return path.string() + " belongs to " + ownerName(info.st_uid);
  }
  const bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  const bool sticky = S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0;
  if (othersWrite && (last || !sticky)) {
    return path.string() + " can be written by others than root";
  }
  return {};
}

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
  const auto plist = bundle / "Contents/Info.plist";
  std::vector<fs::path> chain;
  for (auto step = bundle; !step.empty(); step = step.parent_path()) {
    chain.push_back(step);
    if (step == step.root_path()) {
      break;
    }
  }
  chain.insert(chain.begin(), {plist, plist.parent_path()});
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (auto why = changeableByOthers(chain[i], i < 3); !why.empty()) {
      return why;
    }
  }
  return {};
}

}  // namespace kuv::registration
