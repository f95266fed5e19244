#include "register/flatpak_launcher.hpp"

#include "platform/text_files.hpp"

namespace kuv::registration {

namespace {

constexpr std::string_view kFirstLines =
    "#!/bin/sh\n"
    "# Written by kuv-register. The browser runs in its Flatpak sandbox and the host\n"
    "# must run outside it, where it is installed: flatpak-spawn --host starts it\n"
    "# there with this script's arguments and standard streams.\n";

// A launcher is a few lines; anything larger is not one of ours.
constexpr std::size_t kMaxLauncherBytes = 16 * 1024;

// Single quotes keep every character but the quote itself, which is closed,
// escaped and reopened.
std::string shellQuoted(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace

std::filesystem::path launcherFolder(const std::filesystem::path& appFolder) {
  return appFolder / "kuv-helpers";
}

std::string launcherText(const std::filesystem::path& host) {
  return std::string(kFirstLines) + "exec flatpak-spawn --host " + shellQuoted(host.string()) +
         " \"$@\"\n";
}

bool isOurLauncher(const std::filesystem::path& file) {
  const auto text = platform::readRegularFile(file, kMaxLauncherBytes);
  return text && text->starts_with(kFirstLines);
}

std::vector<std::string> grantCommand(std::string_view appId) {
  return {"flatpak", "override", "--user", "--talk-name=" + std::string(kFlatpakPermission),
          std::string(appId)};
}

std::vector<std::string> revokeCommand(std::string_view appId) {
  return {"flatpak", "override", "--user", "--no-talk-name=" + std::string(kFlatpakPermission),
          std::string(appId)};
}

std::string commandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& arg : argv) {
    line += (line.empty() ? "" : " ") + arg;
  }
  return line;
}

}  // namespace kuv::registration
