#include "register/place.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/folder_below.hpp"
#include "platform/text_files.hpp"
#include "platform/user_folders.hpp"

namespace kuv::registration {

namespace fs = std::filesystem;

namespace {

std::string linkTarget(int folder, const std::string& name) {
  std::array<char, 4096> target{};
  const auto n = ::readlinkat(folder, name.c_str(), target.data(), target.size() - 1);
  return n < 0 ? std::string("?") : std::string(target.data(), static_cast<std::size_t>(n));
}

// The path an open folder really is, every link resolved.
fs::path realPathOf(int folder) {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/fd/" + std::to_string(folder), ec);
  return ec ? fs::path() : path;
}

bool isWithin(const fs::path& path, const fs::path& folder) {
  const auto rest = path.lexically_relative(folder);
  return !folder.empty() && !rest.empty() && *rest.begin() != "..";
}

}  // namespace

SandboxRoots sandboxRoots(const fs::path& home) {
  SandboxRoots roots;
  for (const char* below : {".var/app", "snap"}) {
    std::error_code ec;
    auto folder = fs::weakly_canonical(home / below, ec);
    roots.folders.push_back(ec ? (home / below).lexically_normal() : std::move(folder));
  }
  return roots;
}

bool leadsIntoSandbox(const fs::path& path, const SandboxRoots& roots) {
  std::error_code ec;
  auto real = fs::weakly_canonical(path, ec);
  if (ec) {
    real = path.lexically_normal();
  }
  for (const auto& root : roots.folders) {
    if (isWithin(real, root)) {
      return true;
    }
  }
  return false;
}

Place::Place(fs::path path, fs::path appFolder, fs::path below, SandboxRoots roots, mode_t mode)
    : path_(std::move(path)),
      appFolder_(std::move(appFolder)),
      below_(std::move(below)),
      roots_(std::move(roots)),
      mode_(mode) {}

Place Place::ordinary(fs::path folder, SandboxRoots roots, mode_t mode) {
  auto path = folder;
  return Place(std::move(path), {}, std::move(folder), std::move(roots), mode);
}

// Everything in an app's folder is the user's alone, as the app's folder is.
Place Place::insideApp(fs::path appFolder, fs::path below) {
  auto path = appFolder / below;
  return Place(std::move(path), std::move(appFolder), std::move(below), {}, kUserFolderMode);
}

Place::Opened Place::open(Create create) const {
  Opened opened;
  if (appFolder_.empty()) {
    const auto intoSandbox = [this] {
      return path_.string() + " leads into a sandboxed app's folder, which that app can change";
    };
    if (leadsIntoSandbox(path_, roots_)) {
      opened.problem = intoSandbox();
      return opened;
    }
    if (create == Create::Yes) {
      if (auto made = makeFolders(path_, mode_, &opened.made); made.folder.get() < 0) {
        opened.problem = std::move(made.problem);
        return opened;
      }
    }
    opened.folder =
        platform::FileDescriptor(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (opened.folder.get() < 0) {
      opened.missing = errno == ENOENT;
      opened.problem = platform::describeError("Cannot open " + path_.string(), errno);
      return opened;
    }
    // Checked again on what was opened: a link may have changed meanwhile.
    if (leadsIntoSandbox(realPathOf(opened.folder.get()), roots_)) {
      opened.folder = platform::FileDescriptor(-1);
      opened.problem = intoSandbox();
    }
    return opened;
  }

  // The app's folder itself is the user's (the sandbox sees only what is in it).
  opened.folder = platform::FileDescriptor(
      ::open(appFolder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (opened.folder.get() < 0) {
    opened.missing = errno == ENOENT;
    opened.problem = platform::describeError("Cannot open " + appFolder_.string(), errno);
    return opened;
  }
  auto reached = appFolder_;
  for (const auto& part : below_) {
    const auto name = part.string();
    reached /= part;
    auto next = platform::openFolderBelow(opened.folder.get(), name);
    if (next.get() < 0 && errno == ENOENT && create == Create::Yes) {
      next = makeFolderIn(opened.folder.get(), reached.parent_path(), name, mode_, &opened.made);
      if (next.get() < 0 && errno != ELOOP && errno != ENOTDIR) {
        opened.problem = platform::describeError("Cannot create " + reached.string(), errno);
        opened.folder = platform::FileDescriptor(-1);
        return opened;
      }
    }
    if (next.get() < 0) {
      const int error = errno;
      const auto type = entryIn(opened.folder.get(), name);
      if (type == EntryType::Link) {
        opened.problem = reached.string() + " is a link (to " +
                         linkTarget(opened.folder.get(), name) +
                         "), and kuv-register follows no link inside " + appFolder_.string() +
                         ", which the sandboxed app can change";
        opened.remedy = "remove the link " + reached.string();
      } else if (type == EntryType::Missing) {
        opened.missing = true;
        opened.problem = reached.string() + " does not exist";
      } else if (type != EntryType::Folder) {
        opened.problem = reached.string() + " is not a folder";
        opened.remedy = "remove " + reached.string();
      } else {
        opened.problem = platform::describeError("Cannot open " + reached.string(), error);
      }
      opened.folder = platform::FileDescriptor(-1);
      return opened;
    }
    opened.folder = std::move(next);
  }
  return opened;
}

bool Place::removeIfEmpty() const {
  if (appFolder_.empty()) {
    return ::rmdir(path_.c_str()) == 0;
  }
  if (below_.empty()) {
    return false;  // the app's folder is not ours to remove
  }
  const auto parent = insideApp(appFolder_, below_.parent_path()).open(Create::No);
  return parent.folder.get() >= 0 &&
         ::unlinkat(parent.folder.get(), below_.filename().c_str(), AT_REMOVEDIR) == 0;
}

EntryType entryIn(int folder, const std::string& name) {
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? EntryType::Missing : EntryType::Other;
  }
  if (S_ISLNK(info.st_mode)) {
    return EntryType::Link;
  }
  if (S_ISDIR(info.st_mode)) {
    return EntryType::Folder;
  }
  return S_ISREG(info.st_mode) ? EntryType::File : EntryType::Other;
}

std::optional<std::string> readIn(int folder, const std::string& name, std::size_t maxBytes) {
  return platform::readRegularFileIn(folder, name, maxBytes);
}

}  // namespace kuv::registration
