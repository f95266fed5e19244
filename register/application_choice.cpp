/*
 * Reports which desktop application is named for the hosts, and what to run when none is usable.
 * Both public functions read the same small text file through namedIn(), from the user's host
 * folder and the system settings folder. missingApplicationLine() stops at the first folder that
 * names something, while applicationLines() describes each scope separately. Nothing is written
 * here.
 */
#include "register/application_choice.hpp"

#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/system_settings.hpp"
#include "platform/terminal_text.hpp"
#include "platform/text_files.hpp"
#include "register/targets.hpp"
#include "register/user_host_folder.hpp"

namespace kuv::registration {

namespace fs = std::filesystem;

namespace {

// The hosts read no more of it either.
constexpr std::size_t kMaxAppPathBytes = 16 * 1024 * 1024;

// What "app-path.txt" in `folder` names, read as the hosts read it.
std::optional<std::string> namedIn(const fs::path& folder) {
  auto text = platform::readTrimmedTextFile(folder / kAppPathFile, kMaxAppPathBytes);
  // An empty file counts the same as one that could not be read, so the callers have a single
  // "nothing named" case to handle.
  if (!text || text->empty()) {
    return std::nullopt;
  }
  return text;
}

// Where the administrator's choice for every user is kept.
fs::path systemFolder() {
  return fs::path(platform::kSystemSettingsFolder);
}

// The folders whose "app-path.txt" the hosts may read, the one they read first first.
std::vector<fs::path> choiceFolders(const Settings& settings, const Installation& installation) {
  if (perUserLinux(settings, installation)) {
    return {userHostFolder(installation.user), systemFolder()};
  }
  return {systemFolder()};
}

}  // namespace

std::string missingApplicationLine(const Settings& settings, const Installation& installation) {
  const auto until =
      std::string("the hosts cannot start the desktop application until ") +
      (settings.scope == Scope::System ? "sudo kuv-register --system" : "kuv-register") +
      " --app PATH names it\n";
  // The first folder that names an application decides, even when that application is gone: a dead
  // path in the user's folder is reported although the system-wide one may exist, since the hosts
  // read the user's folder first. A folder that names nothing is passed over.
  for (const auto& folder : choiceFolders(settings, installation)) {
    const auto named = namedIn(folder);
    if (!named) {
      continue;
    }
    std::error_code ec;
    if (fs::exists(*named, ec)) {
      return {};
    }
    return (folder / kAppPathFile).string() + " names " + platform::terminalText(*named) +
           ", which does not exist: " + until;
  }
  return "no application is named: " + until;
}

std::string applicationLines(const Settings& settings, const Installation& installation) {
  std::string lines;
  const auto installed = systemFolder() / kAppPathFile;
  const auto systemWide = namedIn(systemFolder());
  if (perUserLinux(settings, installation)) {
    const auto folder = userHostFolder(installation.user);
    const auto mine = namedIn(folder);
    std::error_code ec;
    lines += "application for you: ";
    // With none of their own, the hosts follow the administrator's choice.
    if (!mine && systemWide) {
      lines += platform::terminalText(*systemWide) + " (the system-wide choice, " +
               installed.string() + ")\n";
    } else if (!mine) {
      lines += "none named\n";
    } else if (fs::is_symlink(folder / kAppPathFile, ec)) {
      // The user's file is a link here, so it is listed as the system-wide choice and not as one
      // of the user's own.
      lines +=
          platform::terminalText(*mine) + " (the system-wide choice, " + installed.string() + ")\n";
    } else {
      lines += platform::terminalText(*mine) + " (" + (folder / kAppPathFile).string() + ")\n";
    }
  }
  lines += "application system-wide: " +
           (systemWide ? platform::terminalText(*systemWide) + " (" + installed.string() + ")\n"
                       : std::string("none named\n"));
  return lines;
}

}  // namespace kuv::registration
