#include "platform/user_folders.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/text_files.hpp"

namespace kuv::platform {
namespace {

std::filesystem::path environmentPath(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || value[0] != '/') {
    return {};  // relative values are to be ignored
  }
  return value;
}

std::filesystem::path configHome(const std::filesystem::path& home) {
  auto path = environmentPath("XDG_CONFIG_HOME");
  return path.empty() ? home / ".config" : path;
}

// The path in its plainest spelling: "." and ".." folded, no trailing "/".
std::filesystem::path plainPath(const std::filesystem::path& path) {
  auto plain = path.lexically_normal();
  if (!plain.has_filename() && plain.has_relative_path()) {
    plain = plain.parent_path();
  }
  return plain;
}

// Whether two paths name one folder, however each is spelled: the same plain
// path, or the same folder reached through a link.
bool sameFolder(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (plainPath(a) == plainPath(b)) {
    return true;
  }
  struct stat first {};
  struct stat second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// The value of XDG_DOWNLOAD_DIR in user-dirs.dirs: a shell assignment of a
// double-quoted path that is absolute or starts with "$HOME/".
std::optional<std::filesystem::path> xdgDownloadDir(const std::filesystem::path& home) {
  // The desktop writes a few lines here; a FIFO or a huge file in its place is ignored.
  constexpr std::size_t kMaxBytes = 64 * 1024;
  const auto content = readRegularFile(configHome(home) / "user-dirs.dirs", kMaxBytes);
  if (!content) {
    return std::nullopt;
  }
  std::istringstream in(*content);
  constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
  std::optional<std::filesystem::path> found;
  for (std::string line; std::getline(in, line);) {
    std::string_view text(line);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
      text.remove_prefix(1);
    }
    if (text.rfind(kKey, 0) != 0) {
      continue;
    }
    text.remove_prefix(kKey.size());
    if (text.size() < 2 || text.front() != '"') {
      continue;
    }
    const auto close = text.find('"', 1);
    if (close == std::string_view::npos) {
      continue;
    }
    std::string value;
    for (std::size_t i = 1; i < close; ++i) {
      if (text[i] == '\\' && i + 1 < close) {
        ++i;
      }
      value += text[i];
    }
    constexpr std::string_view kHome = "$HOME";
    std::filesystem::path path;
    if (value.rfind(kHome, 0) == 0 &&
        (value.size() == kHome.size() || value[kHome.size()] == '/')) {
      path = home / std::filesystem::path(value.substr(kHome.size())).relative_path();
    } else if (!value.empty() && value.front() == '/') {
      path = value;
    } else {
      continue;
    }
    // The desktop tools write "$HOME/" for "no such folder"; then Downloads
    // falls back to its usual place rather than the home folder itself.
    found = sameFolder(path, home) ? std::nullopt : std::optional(path);
  }
  return found;
}

// Opens (creating when missing) one private directory level below `parent`.
std::optional<FileDescriptor> openPrivateLevel(int parent, const std::string& name,
                                               std::string& error) {
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
    error = describeError("Could not create the folder \"" + name + "\"", errno);
    return std::nullopt;
  }
  FileDescriptor fd(
      ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    error = describeError("Could not open the folder \"" + name + "\"", errno);
    return std::nullopt;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || info.st_uid != ::getuid() ||
      (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    error = "The folder \"" + name + "\" is not private to this user.";
    return std::nullopt;
  }
  return fd;
}

}  // namespace

std::filesystem::path currentHomeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return home;
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

std::optional<std::filesystem::path> downloadsDirectory() {
  const auto home = currentHomeDirectory();
  if (home.empty()) {
    return std::nullopt;
  }
  if (auto configured = xdgDownloadDir(home)) {
    return configured;
  }
  return home / "Downloads";
}

PrivateDirectoryResult privateCacheDirectory(const std::string& application,
                                             const std::string& name) {
  PrivateDirectoryResult result;
  auto base = environmentPath("XDG_CACHE_HOME");
  if (base.empty()) {
    const auto home = currentHomeDirectory();
    if (home.empty()) {
      result.error = "The home folder is unknown.";
      return result;
    }
    base = home / ".cache";
  }
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  FileDescriptor baseFd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (baseFd.get() < 0) {
    result.error = describeError("Could not open the folder \"" + base.string() + "\"", errno);
    return result;
  }
  auto appFd = openPrivateLevel(baseFd.get(), application, result.error);
  if (!appFd) {
    return result;
  }
  auto dirFd = openPrivateLevel(appFd->get(), name, result.error);
  if (!dirFd) {
    return result;
  }
  result.directory = PrivateDirectory{base / application / name, std::move(*dirFd)};
  return result;
}

std::string describeError(const std::string& what, int error) {
  return what + ": " + std::strerror(error) + ".";
}

}  // namespace kuv::platform
