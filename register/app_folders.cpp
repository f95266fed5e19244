/*
 * Decides whether a path touches a folder that a sandboxed app can rewrite. appFolders() looks at
 * the disk to list the containers and the app folders moved elsewhere; crossingOf() then tests a
 * path against that list, first as it is spelled and then step by step along a walk of it. The
 * matching itself only compares names, so the disk counts only through the list and the walk.
 */
#include "register/app_folders.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

namespace kuv::registration {

namespace fs = std::filesystem;

namespace {

// Whether `path` lies below `folder` (not `folder` itself).
bool isBelow(const fs::path& path, const fs::path& folder) {
  // With `folder` /h/snap, the path /h/snap/foo/x gives "foo/x" and counts, while /h/other gives
  // "../other" and /h/snap gives ".", which do not. The emptiness test has to come before begin()
  // is read.
  const auto rest = path.lexically_relative(folder);
  return !folder.empty() && !rest.empty() && *rest.begin() != ".." && rest != ".";
}

void addOnce(std::vector<fs::path>& paths, fs::path path) {
  if (!path.empty() && std::find(paths.begin(), paths.end(), path) == paths.end()) {
    paths.push_back(std::move(path));
  }
}

}  // namespace

std::optional<fs::path> AppFolders::appFolderOf(const fs::path& location) const {
  for (const auto& folder : moved) {
    if (location == folder || isBelow(location, folder)) {
      return folder;
    }
  }
  for (const auto& container : containers) {
    if (isBelow(location, container)) {
      // The first name below the container is the app: /h/snap/foo/common/x gives /h/snap/foo. The
      // container itself belongs to no app.
      return container / *location.lexically_relative(container).begin();
    }
  }
  return std::nullopt;
}

AppFolders appFolders(const fs::path& home) {
  AppFolders apps;
  for (const char* below : {".var/app", "snap"}) {
    const auto named = (home / below).lexically_normal();
    addOnce(apps.containers, named);
    std::error_code ec;
    auto resolved = fs::weakly_canonical(named, ec);
    if (!ec) {
      addOnce(apps.containers, std::move(resolved));
    }
    // A missing container sets ec, so the loop ends at once and adds nothing.
    for (fs::directory_iterator entry(named, ec), end; !ec && entry != end; entry.increment(ec)) {
      if (entry->is_symlink(ec)) {
        auto target = fs::weakly_canonical(entry->path(), ec);
        if (!ec) {
          addOnce(apps.moved, std::move(target));
        }
      }
    }
  }
  return apps;
}

std::optional<AppFolderCrossing> crossingOf(const fs::path& named,
                                            const platform::WalkedPath& walked,
                                            const AppFolders& apps) {
  if (const auto app = apps.appFolderOf(named.lexically_normal())) {
    AppFolderCrossing crossing{AppFolderCrossing::Kind::Inside, *app, {}, {}};
    // The app's own links: in its folder, not the folder itself (the user's).
    for (const auto& step : walked.steps) {
      if (const auto in = apps.appFolderOf(step.location);
          step.isLink() && in && step.location != *in) {
        crossing.kind = AppFolderCrossing::Kind::LinkOut;
        crossing.link = step.location;
        crossing.linkTarget = step.linkTarget;
        break;
      }
    }
    return crossing;
  }
  // The latest link met before the walk enters an app's folder: after links at A and then B, B is
  // the one reported. With no link at all the kind stays Inside.
  const platform::WalkStep* lastLink = nullptr;
  const auto into = [&lastLink](const fs::path& app) {
    AppFolderCrossing crossing{AppFolderCrossing::Kind::Inside, app, {}, {}};
    if (lastLink != nullptr) {
      crossing.kind = AppFolderCrossing::Kind::LinkInto;
      crossing.link = lastLink->location;
      crossing.linkTarget = lastLink->linkTarget;
    }
    return crossing;
  };
  for (const auto& step : walked.steps) {
    if (const auto app = apps.appFolderOf(step.location)) {
      return into(*app);
    }
    if (step.isLink()) {
      lastLink = &step;
    }
  }
  if (walked.error != 0) {
    // The place where a failed walk stopped is tested too, so a failure inside an app's folder
    // still counts as reaching in.
    if (const auto app = apps.appFolderOf(walked.stoppedAt)) {
      return into(*app);
    }
  }
  return std::nullopt;
}

std::optional<AppFolderCrossing> crossingOf(const fs::path& named, const AppFolders& apps) {
  return crossingOf(named, platform::walkPath(named), apps);
}

std::string linkText(const AppFolderCrossing& crossing) {
  return crossing.link.string() + " is a link to " + crossing.linkTarget;
}

}  // namespace kuv::registration
