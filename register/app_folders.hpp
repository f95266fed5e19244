#pragma once

// Where sandboxed apps keep what they may change, and whether a path named
// outside them reaches in. An app can change everything in its own folder,
// links included, so a path is judged as it is named and as it resolves:
// one that lies inside an app's folder, or passes through a link into or out
// of one, leads wherever the app wants, whatever the link points at now.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/path_walk.hpp"

namespace kuv::registration {

struct AppFolders {
  // ~/.var/app and ~/snap, as named and as resolved: each entry in them is
  // one app's folder.
  std::vector<std::filesystem::path> containers;
  // App folders elsewhere: where the user's own links in the containers lead
  // (a profile moved to another disk).
  std::vector<std::filesystem::path> moved;

  // The app's folder `location` lies in, when it lies in one.
  [[nodiscard]] std::optional<std::filesystem::path> appFolderOf(
      const std::filesystem::path& location) const;
};
[[nodiscard]] AppFolders appFolders(const std::filesystem::path& home);

struct AppFolderCrossing {
  enum class Kind {
    Inside,    // named inside an app's folder, no link of the app's on the way
    LinkOut,   // named inside, and a link in the app's folder leads on
    LinkInto,  // named outside, and a link leads into an app's folder
  };
  Kind kind = Kind::Inside;
  std::filesystem::path appFolder;
  std::filesystem::path link;  // the link found, for the link kinds
  std::string linkTarget;      // what it says
};

// How `named` reaches into an app's folder, judged on what a walk of it met;
// nothing when it does not.
[[nodiscard]] std::optional<AppFolderCrossing> crossingOf(const std::filesystem::path& named,
                                                          const platform::WalkedPath& walked,
                                                          const AppFolders& apps);
[[nodiscard]] std::optional<AppFolderCrossing> crossingOf(const std::filesystem::path& named,
                                                          const AppFolders& apps);

// "L is a link to T" for the link kinds, for the sentence that refuses.
[[nodiscard]] std::string linkText(const AppFolderCrossing& crossing);

}  // namespace kuv::registration
