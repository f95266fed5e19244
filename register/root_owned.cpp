/*
 * Judges whether a walked path is under root's control alone and, if not, words the first reason
 * found. changeableByOthers reports a failed walk before anything else, then checks the recorded
 * steps in order, with ownerName describing a foreign owner; an empty result means that no step
 * gave a reason.
 */
#include "register/root_owned.hpp"

#include <pwd.h>

#include <algorithm>
#include <system_error>
#include <vector>

namespace kuv::registration {

std::string ownerName(uid_t uid) {
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // A uid without an account is no error for getpwuid_r: it returns 0 and leaves `found` null,
  // hence both tests.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
  }
  return "uid " + std::to_string(uid);
}

std::string changeableByOthers(const platform::WalkedPath& walked, std::size_t strictLast) {
  if (walked.error != 0) {
    return walked.stoppedAt.string() +
           (walked.error == ENOENT
                ? " does not exist"
                : " cannot be examined (" + std::generic_category().message(walked.error) + ")");
  }
  // The entry itself and the folders just above it, by where they are.
  std::vector<std::filesystem::path> strict;
  if (!walked.steps.empty()) {
    // With strictLast 2 and /usr/bin/x this collects /usr/bin/x and /usr/bin. The root folder is
    // its own parent, so the break is what ends the climb there.
    for (auto at = walked.steps.back().location; strict.size() < strictLast;
         at = at.parent_path()) {
      strict.push_back(at);
      if (at == at.root_path()) {
        break;
      }
    }
  }
  // From / down, so that what is named is the first thing on the way that
  // someone else controls.
  for (const auto& step : walked.steps) {
    const auto& info = step.info;
    const auto where = step.location.string();
    if (step.isLink()) {
      if (info.st_uid != 0) {
        return where + " is a link that belongs to " + ownerName(info.st_uid) + ", not to root";
      }
      continue;
    }
    if (info.st_uid != 0) {
      return where + " belongs to " + ownerName(info.st_uid);
    }
    const bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // Only a folder can be excused by its sticky bit, so a group-writable file is always reported.
    const bool sticky = S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0;
    if (othersWrite &&
        (!sticky || std::find(strict.begin(), strict.end(), step.location) != strict.end())) {
      return where + " can be written by others than root";
    }
  }
  return {};
}

}  // namespace kuv::registration
