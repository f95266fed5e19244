/*
 * Opens the folders that manifests live in and hands them on as descriptors, so that later steps
 * act on the folder that was checked and not on a path that may since lead elsewhere. An ordinary
 * folder is opened by its path and tested against the apps' folders before and after; a folder
 * inside an app is reached one level at a time, each opened from the descriptor of the level
 * above. A refusal comes back as a descriptor of -1 with a problem text and, where there is one, a
 * remedy. entryIn and readIn then work relative to the open descriptor.
 */
#include "register/place.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/folder_below.hpp"
#include "platform/terminal_text.hpp"
#include "platform/text_files.hpp"
#include "platform/user_folders.hpp"
#include "register/root_owned.hpp"

namespace kuv::registration {

namespace fs = std::filesystem;

namespace {

// Used for messages alone, so a link that cannot be read becomes "?" and a target is cut at 4095
// bytes. readlinkat adds no terminating zero, hence the explicit length.
std::string linkTarget(int folder, const std::string& name) {
  std::array<char, 4096> target{};
  const auto n = ::readlinkat(folder, name.c_str(), target.data(), target.size() - 1);
  return n < 0 ? std::string("?") : std::string(target.data(), static_cast<std::size_t>(n));
}

// The path an open folder really is, every link resolved.
fs::path realPathOf(int folder) {
  // The kernel keeps this link for the open descriptor itself, so it tells where the descriptor
  // points even if the path used to open it has changed since.
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/fd/" + std::to_string(folder), ec);
  return ec ? fs::path() : path;
}

// "cannot open /x (No such file or directory)": the end of the sentence is the caller's.
std::string cannot(const std::string& what, const fs::path& path, int error) {
  return "cannot " + what + " " + path.string() + " (" + std::generic_category().message(error) +
         ")";
}

// The app's folder itself is the user's: the sandbox sees only what is in
// it. So is a link there that the user made to a folder of their own (a
// profile moved to another disk), which the app cannot make; any other link
// is refused.
Place::Opened openAppFolder(const fs::path& appFolder) {
  Place::Opened opened;
  // O_NOFOLLOW covers the last part of the path only; links in the parts before it are still
  // followed.
  opened.folder = platform::FileDescriptor(
      ::open(appFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (opened.folder.get() >= 0) {
    return opened;
  }
  // Kept now, because the lstat below may overwrite errno.
  const int error = errno;
  struct stat link {};
  if (::lstat(appFolder.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
    opened.missing = error == ENOENT;
    opened.problem = cannot("open", appFolder, error);
    return opened;
  }
  std::error_code ec;
  const auto target = fs::read_symlink(appFolder, ec).string();
  const auto isLink = appFolder.string() + " is a link to " + platform::terminalText(target);
  const uid_t user = ::geteuid();
  // lstat gave the link's own owner, not its target's: a link made by someone else is refused
  // before it is followed.
  if (link.st_uid != user) {
    opened.problem = isLink + " that belongs to " + ownerName(link.st_uid) + ", not to you";
    opened.remedy = "remove the link " + appFolder.string();
    return opened;
  }
  // The second open leaves out O_NOFOLLOW, as the link has now been found to be the user's own.
  opened.folder =
      platform::FileDescriptor(::open(appFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat folder {};
  if (opened.folder.get() < 0) {
    // A link to nothing counts as a missing folder: there is nothing to read or remove behind it.
    opened.missing = errno == ENOENT;
    opened.problem =
        isLink + ", " +
        (opened.missing ? "which does not exist" : "which is not a folder you can open");
    return opened;
  }
  // The target's owner is taken from the open descriptor, so changing the link after the open
  // cannot change the answer.
  if (::fstat(opened.folder.get(), &folder) != 0 || folder.st_uid != user) {
    opened.folder = platform::FileDescriptor(-1);
    opened.problem =
        isLink + ", a folder that belongs to " + ownerName(folder.st_uid) + ", not to you";
    opened.remedy = "point " + appFolder.string() + " at a folder of your own";
  }
  return opened;
}

}  // namespace

std::string reachesIntoApp(const fs::path& folder, const AppFolders& apps) {
  const auto crossing = crossingOf(folder, apps);
  if (!crossing) {
    return {};
  }
  const auto leads = folder.string() + " leads into a sandboxed app's folder";
  const auto link = platform::terminalText(linkText(*crossing));
  switch (crossing->kind) {
    case AppFolderCrossing::Kind::Inside:
      return leads + ", which that app can change";
    case AppFolderCrossing::Kind::LinkOut:
      return leads + ", where " + link + ", which that app can change";
    case AppFolderCrossing::Kind::LinkInto:
      // This kind shares the sentence after the switch, which puts the link in brackets.
      break;
  }
  return leads + " (" + link + "), which that app can change";
}

Place::Place(fs::path path, fs::path appFolder, fs::path below, AppFolders apps, mode_t mode)
    : path_(std::move(path)),
      appFolder_(std::move(appFolder)),
      below_(std::move(below)),
      apps_(std::move(apps)),
      mode_(mode) {}

// The copy needs a statement of its own: `folder` is moved from in the call, whose arguments are
// evaluated in no fixed order. The empty app folder is what sends open and removeIfEmpty down the
// ordinary path.
Place Place::ordinary(fs::path folder, AppFolders apps, mode_t mode) {
  auto path = folder;
  return Place(std::move(path), {}, std::move(folder), std::move(apps), mode);
}

// Everything in an app's folder is the user's alone, as the app's folder is.
Place Place::insideApp(fs::path appFolder, fs::path below) {
  auto path = appFolder / below;
  return Place(std::move(path), std::move(appFolder), std::move(below), {}, kUserFolderMode);
}

Place::Opened Place::open(Create create) const {
  Opened opened;
  if (appFolder_.empty()) {
    // Tested before anything is made, so that no folder is created inside an app on the way to a
    // refusal.
    if (auto why = reachesIntoApp(path_, apps_); !why.empty()) {
      opened.problem = std::move(why);
      return opened;
    }
    if (create == Create::Yes) {
      // The new folders are noted in opened.made directly, so the record reaches the caller even
      // when a later level fails.
      if (auto made = makeFolders(path_, mode_, &opened.made); made.folder.get() < 0) {
        opened.problem = std::move(made.problem);
        return opened;
      }
    }
    opened.folder =
        platform::FileDescriptor(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (opened.folder.get() < 0) {
      opened.missing = errno == ENOENT;
      opened.problem = cannot("open", path_, errno);
      return opened;
    }
    // Checked again on what was opened: a link may have changed meanwhile.
    if (const auto real = realPathOf(opened.folder.get()); apps_.appFolderOf(real)) {
      opened.folder = platform::FileDescriptor(-1);
      opened.problem = path_.string() + " leads into a sandboxed app's folder (" + real.string() +
                       "), which that app can change";
    }
    return opened;
  }

  opened = openAppFolder(appFolder_);
  if (opened.folder.get() < 0) {
    return opened;
  }
  // Holds the path so far, for messages and for naming the parent of a new folder; the opening
  // itself goes through descriptors.
  auto reached = appFolder_;
  for (const auto& part : below_) {
    const auto name = part.string();
    reached /= part;
    auto next = platform::openFolderBelow(opened.folder.get(), name);
    if (next.get() < 0 && errno == ENOENT && create == Create::Yes) {
      next = makeFolderIn(opened.folder.get(), reached.parent_path(), name, mode_, &opened.made);
      // ELOOP and ENOTDIR are left to the block below, which looks at what holds the name and says
      // so; other errors end here as a failed creation.
      if (next.get() < 0 && errno != ELOOP && errno != ENOTDIR) {
        opened.problem = cannot("create", reached, errno);
        opened.folder = platform::FileDescriptor(-1);
        return opened;
      }
    }
    if (next.get() < 0) {
      // Saved before entryIn, whose fstatat can change errno. The open has already failed by now,
      // so the type found only chooses the message and remedy.
      const int error = errno;
      const auto type = entryIn(opened.folder.get(), name);
      if (type == EntryType::Link) {
        opened.problem = reached.string() + " is a link (to " +
                         platform::terminalText(linkTarget(opened.folder.get(), name)) +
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
        // It is a folder and still did not open, for instance for lack of permission, so the saved
        // error is the explanation.
        opened.problem = cannot("open", reached, error);
      }
      opened.folder = platform::FileDescriptor(-1);
      return opened;
    }
    // The level just opened becomes the parent for the next part; with `below` as "a/b", "b" is
    // looked up in the opened "a".
    opened.folder = std::move(next);
  }
  return opened;
}

bool Place::removeIfEmpty() const {
  if (appFolder_.empty()) {
    // rmdir itself refuses a folder that still has entries, so no separate look inside is needed.
    return ::rmdir(path_.c_str()) == 0;
  }
  if (below_.empty()) {
    return false;  // the app's folder is not ours to remove
  }
  // The parent is reached by the same link-refusing walk: for "a/b/c" it opens "a/b" and removes
  // "c" there. With a single level the parent is the app's folder itself. AT_REMOVEDIR fails on a
  // link and on a folder that is not empty.
  const auto parent = insideApp(appFolder_, below_.parent_path()).open(Create::No);
  return parent.folder.get() >= 0 &&
         ::unlinkat(parent.folder.get(), below_.filename().c_str(), AT_REMOVEDIR) == 0;
}

EntryType entryIn(int folder, const std::string& name) {
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    // Only ENOENT means missing. Any other failure gives Other, so an entry that cannot be
    // examined is not reported as absent.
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
