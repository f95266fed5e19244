#pragma once

// Registering the browser-facing hosts with browsers, removing them again,
// showing what is registered where, and proving a registration by starting
// each host as its browser would.

#include <filesystem>
#include <optional>

#include "register/report.hpp"
#include "register/settings.hpp"

namespace kuv::registration {

// The installed layout keeps the hosts in <prefix>/lib/kuv-helpers beside
// <prefix>/bin; a build tree keeps everything in one folder.
[[nodiscard]] std::optional<std::filesystem::path> findHostDirectory(
    const std::filesystem::path& registerProgram);

[[nodiscard]] Report run(const Settings& settings, const Installation& installation);

}  // namespace kuv::registration
