#pragma once

// The folders kuv-register writes, reads and removes files in. A sandboxed app
// can change everything below its own folder (~/.var/app/<id>, ~/snap/<name>),
// links included, so nothing there is trusted: below such a folder every level
// is opened from its parent without following a link, and a link is refused.
// A folder of the user's own is opened as named, except where it leads into an
// app's folder: nothing outside an app's folder may name a file inside it,
// because the app could then decide what runs outside its sandbox.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_descriptor.hpp"
#include "register/app_folders.hpp"
#include "register/made_folders.hpp"

namespace kuv::registration {

// Why `folder` may not be used because it reaches into an app's folder, as a
// sentence without its end; empty when it does not.
[[nodiscard]] std::string reachesIntoApp(const std::filesystem::path& folder,
                                         const AppFolders& apps);

enum class EntryType { Missing, File, Link, Folder, Other };

class Place {
 public:
  // A folder of the user's own (or the system's), whose missing folders are
  // made with `mode`.
  static Place ordinary(std::filesystem::path folder, AppFolders apps,
                        mode_t mode = kUserFolderMode);
  // `below` (relative) inside a sandboxed app's own folder.
  static Place insideApp(std::filesystem::path appFolder, std::filesystem::path below);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path file(std::string_view name) const { return path_ / name; }

  struct Opened {
    platform::FileDescriptor folder{-1};
    bool missing = false;  // there is no such folder: nothing to read or remove
    // Why it was not opened: a sentence without its end, which says what the
    // caller then did not do ("; nothing was written").
    std::string problem;
    // What the person can do about it ("remove the link …"); empty when
    // there is nothing to say.
    std::string remedy;
    MadeFolders made;  // the folders made on the way, with Create::Yes
  };
  enum class Create { No, Yes };
  [[nodiscard]] Opened open(Create create) const;

  // Removes the folder itself when it is empty; whether it went.
  bool removeIfEmpty() const;

 private:
  Place(std::filesystem::path path, std::filesystem::path appFolder, std::filesystem::path below,
        AppFolders apps, mode_t mode);

  std::filesystem::path path_;
  std::filesystem::path appFolder_;  // empty: an ordinary folder
  std::filesystem::path below_;
  AppFolders apps_;
  mode_t mode_;
};

// What `name` is in the open folder, its link not followed.
[[nodiscard]] EntryType entryIn(int folder, const std::string& name);
// The bytes of the regular file `name` (never through a link), at most `maxBytes`.
[[nodiscard]] std::optional<std::string> readIn(int folder, const std::string& name,
                                                std::size_t maxBytes);

}  // namespace kuv::registration
