#pragma once

// What a Flatpak app may do, as `flatpak info --show-permissions` tells it
// (the app's own permissions with the overrides given to it), and running the
// flatpak command for the person.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kuv::registration {

struct FlatpakPermissions {
  std::string error;  // empty: the fields below are known
  // May talk to org.freedesktop.Flatpak on the session bus: what
  // "flatpak-spawn --host" needs to start a program outside the sandbox.
  bool startsProgramsOutside = false;
  // Folders of the home folder the app keeps in its own folder ("persistent").
  std::vector<std::string> persistent;
};

// The permissions of a `flatpak info --show-permissions` listing.
[[nodiscard]] FlatpakPermissions parseFlatpakPermissions(std::string_view listing);

// Asks flatpak for the permissions of `appId`.
[[nodiscard]] FlatpakPermissions flatpakPermissions(std::string_view appId);

struct FlatpakOutcome {
  std::string error;  // empty: it ran and exited with status 0
  std::string output;
};

// Runs a flatpak command line to its end, with the last line it wrote on
// standard error as the reason when it fails.
[[nodiscard]] FlatpakOutcome runFlatpak(const std::vector<std::string>& argv,
                                        std::chrono::seconds timeout);

}  // namespace kuv::registration
