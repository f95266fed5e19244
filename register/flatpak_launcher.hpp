#pragma once

// What a Flatpak browser needs to start a host: the sandbox sees only its own
// folder below ~/.var/app, so the manifest and a small launcher go there, and
// the launcher runs the host outside the sandbox with "flatpak-spawn --host".
// That needs the app's permission to talk to org.freedesktop.Flatpak, which
// kuv-register asks for and never grants on its own.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kuv::registration {

inline constexpr std::string_view kFlatpakPermission = "org.freedesktop.Flatpak";

// Where a Flatpak browser's launchers go, below the app's folder.
inline constexpr std::string_view kLauncherFolder = "kuv-helpers";

// A shell script that runs `host` outside the sandbox with the browser's
// arguments and standard streams as they are. The host's path comes first and
// is fixed in the script, so no argument can change which program runs.
[[nodiscard]] std::string launcherText(const std::filesystem::path& host);

// A launcher is a few lines; anything larger is not one of ours.
inline constexpr std::size_t kMaxLauncherBytes = 16 * 1024;

// Whether `text` is what launcherText writes.
[[nodiscard]] bool isLauncherText(std::string_view text);

// flatpak override --user --talk-name=org.freedesktop.Flatpak <app-id>
[[nodiscard]] std::vector<std::string> grantCommand(std::string_view appId);
// The same with --no-talk-name, which takes the permission back.
[[nodiscard]] std::vector<std::string> revokeCommand(std::string_view appId);
// flatpak override --user --persist=<folder> <app-id>: the app keeps that
// folder of the home in its own folder, where the sandbox sees it.
[[nodiscard]] std::vector<std::string> persistCommand(std::string_view folder,
                                                      std::string_view appId);
// How a person types it.
[[nodiscard]] std::string commandLine(const std::vector<std::string>& argv);

}  // namespace kuv::registration
