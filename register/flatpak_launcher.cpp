/*
 * Builds text and argument lists for Flatpak and runs none of them. One part writes and recognises
 * the launcher script; the other makes the flatpak override commands, which commandLine turns into
 * something to paste into a shell. Both rely on shellQuoted.
 */
#include "register/flatpak_launcher.hpp"

namespace kuv::registration {

namespace {

// isLauncherText compares these bytes exactly, so after any change here the launchers already on
// disk are no longer recognised.
constexpr std::string_view kFirstLines =
    "#!/bin/sh\n"
    "# Written by kuv-register. The browser runs in its Flatpak sandbox and the host\n"
    "# must run outside it, where it is installed: flatpak-spawn --host starts it\n"
    "# there with this script's arguments and standard streams.\n";

// Single quotes keep every character but the quote itself, which is closed,
// escaped and reopened.
std::string shellQuoted(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      // it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace

std::string launcherText(const std::filesystem::path& host) {
  return std::string(kFirstLines) + "exec flatpak-spawn --host " + shellQuoted(host.string()) +
         " \"$@\"\n";
}

// Compares the fixed opening only, so the host path after it may be any.
bool isLauncherText(std::string_view text) {
  return text.size() <= kMaxLauncherBytes && text.starts_with(kFirstLines);
}

std::vector<std::string> grantCommand(std::string_view appId) {
  return {"flatpak", "override", "--user", "--talk-name=" + std::string(kFlatpakPermission),
          std::string(appId)};
}

std::vector<std::string> revokeCommand(std::string_view appId) {
  return {"flatpak", "override", "--user", "--no-talk-name=" + std::string(kFlatpakPermission),
          std::string(appId)};
}

std::vector<std::string> persistCommand(std::string_view folder, std::string_view appId) {
  return {"flatpak", "override", "--user", "--persist=" + std::string(folder), std::string(appId)};
}

std::string commandLine(const std::vector<std::string>& argv) {
  constexpr std::string_view kPlain =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./=:@,+%";
  std::string line;
  for (const auto& arg : argv) {
    // An empty argument is quoted too, as '', or it would vanish from the line; "a b" becomes 'a
    // b'.
    const bool plain = !arg.empty() && arg.find_first_not_of(kPlain) == std::string::npos;
    line += (line.empty() ? "" : " ") + (plain ? arg : shellQuoted(arg));
  }
  return line;
}

}  // namespace kuv::registration
