/*
 * Resolves a path one name at a time, with a descriptor for the current folder and a textual
 * location that move together. Names wait in a queue: an ordinary entry advances the folder, while
 * a link's target goes to the front of the queue. Steps are collected as entries are met, and an
 * early end goes through one lambda that fills in the error and the unfinished path.
 */
#include "platform/path_walk.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <deque>
#include <system_error>

namespace kuv::platform {

namespace fs = std::filesystem;

namespace {

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

FileDescriptor openRoot() {
  return FileDescriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// The parts of `path` to walk, in order; "/" and empty parts left out.
void prepend(std::deque<std::string>& parts, const fs::path& path) {
  // Collected first and inserted as one block, since pushing each part to the front would reverse
  // them: "../b" ahead of a waiting "c" gives "..", "b", "c".
  std::deque<std::string> front;
  for (const auto& part : path.relative_path()) {
    if (!part.empty()) {
      front.push_back(part.string());
    }
  }
  parts.insert(parts.begin(), front.begin(), front.end());
}

fs::path joined(fs::path at, const std::deque<std::string>& rest) {
  for (const auto& part : rest) {
    at /= part;
  }
  return at.lexically_normal();
}

}  // namespace

WalkedPath walkPath(const fs::path& path) {
  WalkedPath walked;
  std::error_code ec;
  const auto absolute = path.is_absolute() ? path : fs::absolute(path, ec);
  auto folder = openRoot();
  fs::path location = "/";
  // Moves the result out, so each caller must return at once.
  const auto stop = [&](int error, const std::deque<std::string>& rest) {
    walked.error = error;
    walked.stoppedAt = joined(location, rest);
    return std::move(walked);
  };
  if (folder.get() < 0 || ec) {
    return stop(folder.get() < 0 ? errno : ec.value(), {});
  }
  WalkStep top{location, {}, {}};
  if (::fstat(folder.get(), &top.info) != 0) {
    return stop(errno, {});
  }
  walked.steps.push_back(top);

  std::deque<std::string> parts;
  prepend(parts, absolute);
  int links = 0;
  while (!parts.empty()) {
    const auto name = parts.front();
    if (name == ".") {
      parts.pop_front();
      continue;
    }
    if (name == "..") {
      // Every folder above one the walk reached was reached, and kept, before it.
      FileDescriptor up(::openat(folder.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (up.get() < 0) {
        return stop(errno, parts);
      }
      parts.pop_front();
      folder = std::move(up);
      // At "/" both the kernel's ".." and parent_path() stay at "/", so descriptor and text still
      // agree.
      location = location.parent_path();
      continue;
    }
    // With O_PATH, O_NOFOLLOW opens the link itself; followed by the kernel, it would be missing
    // from the steps.
    FileDescriptor entry(::openat(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (entry.get() < 0) {
      return stop(errno, parts);
    }
    WalkStep step{location / name, {}, {}};
    if (::fstatat(entry.get(), "", &step.info, AT_EMPTY_PATH) != 0) {
      return stop(errno, parts);
    }
    parts.pop_front();
    if (step.isLink()) {
      std::array<char, PATH_MAX> target{};
      const auto n = ::readlinkat(entry.get(), "", target.data(), target.size());
      // readlinkat cuts a long target without an error, so a full buffer counts as too long.
      if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
        return stop(n < 0 ? errno : ENAMETOOLONG, parts);
      }
      step.linkTarget.assign(target.data(), static_cast<std::size_t>(n));
      walked.steps.push_back(step);
      if (++links > kMaxLinks) {
        return stop(ELOOP, parts);
      }
      const fs::path leadsTo = step.linkTarget;
      prepend(parts, leadsTo);
      // A relative target goes on from the folder that holds the link, still open in `folder`.
      if (leadsTo.is_absolute()) {
        folder = openRoot();
        location = "/";
        if (folder.get() < 0) {
          return stop(errno, parts);
        }
      }
      continue;
    }
    walked.steps.push_back(step);
    location = step.location;
    if (!parts.empty() && !S_ISDIR(step.info.st_mode)) {
      return stop(ENOTDIR, parts);
    }
    folder = std::move(entry);
  }
  walked.entry = std::move(folder);
  return walked;
}

}  // namespace kuv::platform
