/*
 * Creates folders one level at a time, remembers the ones it really made, and later removes those
 * that are empty. makeFolders finds the deepest existing folder and calls makeFolderIn for each
 * missing level, which notes path, device and inode in the caller's list. That list can be merged
 * with an earlier one and is kept as a JSON record between runs. removeEmptyFolders compares the
 * stored identity with what is on disk before it removes anything, and hands back what it could
 * not remove.
 */
#include "register/made_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "platform/atomic_file.hpp"
#include "platform/folder_below.hpp"
#include "platform/text_files.hpp"
#include "platform/user_folders.hpp"
#include "platform/utf8.hpp"

namespace kuv::registration {

namespace fs = std::filesystem;

namespace {

// The record names a few folders; anything larger is not one of ours.
constexpr std::size_t kMaxRecordBytes = 256 * 1024;

// An inode number is unique only within its device, so both must match.
bool sameFolder(const struct stat& info, const MadeFolder& folder) {
  return S_ISDIR(info.st_mode) && info.st_dev == folder.device && info.st_ino == folder.inode;
}

// Counts path elements with the root as one: "/home/u/a" has depth 4.
std::size_t depth(const fs::path& path) {
  return static_cast<std::size_t>(std::distance(path.begin(), path.end()));
}

// The folder that holds `path`: from `home` one level at a time with no link
// followed when it lies below home, else as named.
platform::FileDescriptor openParent(const fs::path& path, const fs::path& home) {
  const auto parent = path.parent_path();
  // This compares the path texts without touching the disk. Below home it gives something like
  // "a/b", for home itself ".", and outside home a path starting with "..", or an empty one when
  // the two have no common base.
  const auto below = parent.lexically_relative(home);
  if (home.empty() || below.empty() || *below.begin() == "..") {
    return platform::FileDescriptor(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  platform::FileDescriptor folder(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const auto& part : below) {
    if (folder.get() < 0) {
      break;
    }
    if (part == ".") {
      continue;
    }
    // The next level is opened through the old descriptor before the assignment replaces it. After
    // a failed step the loop stops and the invalid descriptor is what the caller gets.
    folder = platform::openFolderBelow(folder.get(), part.string());
  }
  return folder;
}

}  // namespace

platform::FileDescriptor makeFolderIn(int parent, const fs::path& shown, const std::string& name,
                                      mode_t mode, MadeFolders* made) {
  // Success of mkdirat is the one proof that the folder is new. EEXIST also covers a file or link
  // of that name, which is left to the open below to turn down.
  const bool madeNow = ::mkdirat(parent, name.c_str(), mode) == 0;
  if (!madeNow && errno != EEXIST) {
    return platform::FileDescriptor(-1);
  }
  auto folder = platform::openFolderBelow(parent, name);
  struct stat info {};
  // Device and inode are taken from the opened descriptor, so the note describes the folder
  // actually held, even if the name is changed meanwhile.
  if (madeNow && made != nullptr && folder.get() >= 0 && ::fstat(folder.get(), &info) == 0) {
    made->push_back({shown / name, info.st_dev, info.st_ino});
  }
  return folder;
}

MadeOutcome makeFolders(const fs::path& folder, mode_t mode, MadeFolders* made) {
  MadeOutcome outcome;
  std::vector<std::string> missing;
  auto existing = folder;
  std::error_code ec;
  // Walks up while nothing is there, collecting names from the inside out: for "/home/u/a/b" with
  // "/home/u" present, missing becomes "b", "a". symlink_status does not follow links, so a
  // dangling link counts as present and the open below fails on it.
  while (!existing.empty() && existing != existing.root_path() &&
         fs::symlink_status(existing, ec).type() == fs::file_type::not_found) {
    missing.push_back(existing.filename().string());
    existing = existing.parent_path();
  }
  platform::FileDescriptor open(::open(existing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (open.get() < 0) {
    outcome.problem = platform::describeError("Cannot open " + existing.string(), errno);
    return outcome;
  }
  auto reached = existing;
  // Backwards, so the outermost missing folder is made first. If a level fails, those made before
  // it stay on disk and in the caller's list.
  for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
    open = makeFolderIn(open.get(), reached, *name, mode, made);
    reached /= *name;
    if (open.get() < 0) {
      outcome.problem = platform::describeError("Cannot create " + reached.string(), errno);
      return outcome;
    }
  }
  outcome.folder = std::move(open);
  return outcome;
}

MadeFolders readMadeFolders(const fs::path& hostFolder) {
  MadeFolders made;
  const auto text =
      platform::readRegularFile(hostFolder / std::string(kMadeFoldersFile), kMaxRecordBytes);
  if (!text) {
    return made;
  }
  // With exceptions turned off, broken JSON gives a discarded value, which is not an array and so
  // counts as an empty record.
  const auto record = nlohmann::json::parse(*text, nullptr, false);
  if (!record.is_array()) {
    return made;
  }
  for (const auto& entry : record) {
    // An absent key yields null and fails the type test, and a negative number is not unsigned.
    // Such an entry is skipped and the others are kept.
    if (entry.is_object() && entry.value("path", nlohmann::json()).is_string() &&
        entry.value("device", nlohmann::json()).is_number_unsigned() &&
        entry.value("inode", nlohmann::json()).is_number_unsigned()) {
      made.push_back({entry["path"].get<std::string>(), entry["device"].get<dev_t>(),
                      entry["inode"].get<ino_t>()});
    }
  }
  return made;
}

std::string writeMadeFolders(const fs::path& hostFolder, const MadeFolders& made) {
  const auto file = hostFolder / std::string(kMadeFoldersFile);
  auto record = nlohmann::json::array();
  for (const auto& folder : made) {
    // A name that is not UTF-8 cannot be written down: that folder stays.
    if (platform::isValidUtf8(folder.path.string())) {
      record.push_back(
          {{"path", folder.path.string()}, {"device", folder.device}, {"inode", folder.inode}});
    }
  }
  // Also reached when no path could be written down. A record that is already gone counts as
  // success.
  if (record.empty()) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      return platform::describeError("Cannot remove " + file.string(), errno);
    }
    return {};
  }
  return platform::replaceFileAtomically(file, record.dump(1) + "\n", S_IRUSR | S_IWUSR);
}

MadeFolders mergedFolders(MadeFolders known, const MadeFolders& more) {
  for (const auto& folder : more) {
    // The path alone decides, because a folder made anew at the same path has another inode.
    const auto same = std::find_if(known.begin(), known.end(), [&folder](const MadeFolder& other) {
      return other.path == folder.path;
    });
    if (same == known.end()) {
      known.push_back(folder);
    } else {
      *same = folder;  // made again since: the new one is the one there
    }
  }
  return known;
}

FolderRemoval removeEmptyFolders(const MadeFolders& made, const fs::path& home) {
  FolderRemoval removal;
  auto deepestFirst = made;
  // Children go before their parents, so a parent holding nothing but made folders is empty by its
  // turn: "/home/u/a/b" (5) comes before "/home/u/a" (4).
  std::stable_sort(
      deepestFirst.begin(), deepestFirst.end(),
      [](const MadeFolder& a, const MadeFolder& b) { return depth(a.path) > depth(b.path); });
  for (const auto& folder : deepestFirst) {
    const auto parent = openParent(folder.path, home);
    const auto name = folder.path.filename().string();
    struct stat info {};
    // The entry itself is examined, not what it points to, so a link put in the folder's place
    // fails the directory test.
    if (parent.get() < 0 || name.empty() ||
        ::fstatat(parent.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameFolder(info, folder)) {
      continue;  // gone, or no longer the folder that was made
    }
    // The kernel refuses to remove a folder that has entries, so no separate emptiness check is
    // needed that could be outdated a moment later. A refusal for another reason keeps the folder
    // on the list too.
    if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0) {
      removal.out += "removed " + folder.path.string() + "\n";
    } else {
      removal.kept.push_back(folder);
    }
  }
  return removal;
}

}  // namespace kuv::registration
