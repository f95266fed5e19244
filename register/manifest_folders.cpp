#include "register/manifest_folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/atomic_file.hpp"
#include "platform/text_files.hpp"
#include "platform/user_folders.hpp"

namespace kuv::registration {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxListBytes = 64 * 1024;
// The owner may write the list, everyone may read it.
constexpr mode_t kListMode = S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;

// What stands for the browser that reads a folder named by --manifest-folder:
// only its kind matters, which decides how its manifests name the extension.
constexpr Browser folderOfKind(BrowserFamily family) {
  return Browser{.id = "--manifest-folder",
                 .displayName = "the browser reading that folder",
                 .family = family,
                 .programs = {"", ""},
                 .vendorProgram = "",
                 .linuxUser = "",
                 .linuxSystem = "",
                 .macUser = "",
                 .macSystem = "",
                 .flatpakApp = "",
                 .flatpakManifestFolder = "",
                 .flatpakPersistent = "",
                 .snapName = "",
                 .alsoReadsFoldersOf = "",
                 .reported = false};
}
// These live as long as the program, which lets kindBrowser return references to them.
constexpr Browser kFolderOfChromiumKind = folderOfKind(BrowserFamily::Chromium);
constexpr Browser kFolderOfFirefoxKind = folderOfKind(BrowserFamily::Firefox);

// One line per folder: its kind, a tab, its path (which holds no line break).
std::string listText(const std::vector<ChosenFolder>& folders) {
  // A Firefox folder "/x/y" becomes "firefox", a tab, "/x/y" and a line end, which is the form
  // rememberedFolders splits again.
  std::string text;
  for (const auto& chosen : folders) {
    text += std::string(kindName(chosen.kind)) + "\t" + chosen.folder.string() + "\n";
  }
  return text;
}

std::string writeList(const fs::path& userFolder, const std::vector<ChosenFolder>& folders) {
  const auto file = userFolder / kFolderListFile;
  // An empty list is stored as no file at all, and finding none to remove is fine.
  if (folders.empty()) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      return platform::describeError("Cannot remove " + file.string(), errno);
    }
    return {};
  }
  return platform::replaceFileAtomically(file, listText(folders), kListMode);
}

}  // namespace

// The match is exact, case included. These words are also what kindName writes into the list, so
// the two functions must change together or stored lines are no longer understood.
std::optional<BrowserFamily> parseKind(std::string_view text) {
  if (text == "chromium") {
    return BrowserFamily::Chromium;
  }
  if (text == "firefox") {
    return BrowserFamily::Firefox;
  }
  return std::nullopt;
}

std::string_view kindName(BrowserFamily kind) {
  return kind == BrowserFamily::Firefox ? "firefox" : "chromium";
}

const Browser& kindBrowser(BrowserFamily kind) {
  return kind == BrowserFamily::Firefox ? kFolderOfFirefoxKind : kFolderOfChromiumKind;
}

std::vector<ChosenFolder> rememberedFolders(const fs::path& userFolder) {
  std::vector<ChosenFolder> folders;
  const auto text = platform::readRegularFile(userFolder / kFolderListFile, kMaxListBytes);
  if (!text) {
    return folders;
  }
  std::size_t start = 0;
  while (start < text->size()) {
    // A last line without a line end makes find return npos, which min cuts to the end of the
    // text.
    const auto end = std::min(text->find('\n', start), text->size());
    const std::string_view line(text->data() + start, end - start);
    start = end + 1;
    // The first tab ends the kind, so a path may itself contain tabs.
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) {
      continue;
    }
    const auto kind = parseKind(line.substr(0, tab));
    const fs::path folder(line.substr(tab + 1));
    // A line with an unknown kind or a relative path is passed over without failing the rest.
    if (kind && folder.is_absolute()) {
      folders.push_back({folder, *kind});
    }
  }
  return folders;
}

std::string rememberFolder(const fs::path& userFolder, const ChosenFolder& chosen) {
  auto folders = rememberedFolders(userFolder);
  // Compared by folder only: naming a known folder again with the other kind replaces its entry
  // and moves it to the end, so a folder never has two kinds.
  std::erase_if(folders, [&](const ChosenFolder& known) { return known.folder == chosen.folder; });
  folders.push_back(chosen);
  return writeList(userFolder, folders);
}

std::string forgetFolder(const fs::path& userFolder, const fs::path& folder) {
  auto folders = rememberedFolders(userFolder);
  // erase_if returns how many entries went; with none, the file is left untouched.
  if (std::erase_if(folders, [&](const ChosenFolder& known) { return known.folder == folder; }) ==
      0) {
    return {};
  }
  return writeList(userFolder, folders);
}

std::string notTheUsers(const fs::path& folder, uid_t uid) {
  // The nearest existing level decides, since its owner controls what is made below. For
  // "/home/u/new/deep" with only "/home/u" there, the owner of "/home/u" is compared.
  for (auto reached = folder; !reached.empty(); reached = reached.parent_path()) {
    struct stat info {};
    const int found = ::stat(reached.c_str(), &info);
    // Saved at once, because later calls may overwrite errno.
    const int error = errno;
    if (found == 0) {
      if (info.st_uid == uid) {
        return {};
      }
      return reached.string() + " belongs to uid " + std::to_string(info.st_uid) +
             ", not to you (uid " + std::to_string(uid) +
             "): whoever owns it could replace the manifest";
    }
    // Only a missing level sends the search upward; a denied lookup, for instance, is reported.
    // The root is its own parent, so without the second test the loop would never end there.
    if (error != ENOENT || reached == reached.parent_path()) {
      return platform::describeError("Cannot look at " + reached.string(), error);
    }
  }
  return {};
}

}  // namespace kuv::registration
