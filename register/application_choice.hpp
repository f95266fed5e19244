#pragma once

// Which desktop application the hosts start: the one named in the
// "app-path.txt" beside the program the browser started, the user's own (in
// their host folder) or the administrator's (in /etc/kuv-helpers).

#include <string>

#include "register/settings.hpp"

namespace kuv::registration {

// The line that says the hosts cannot start the desktop application because
// nothing names one (or what is named is not there), with the command that
// names it; empty when an application is named.
[[nodiscard]] std::string missingApplicationLine(const Settings& settings,
                                                 const Installation& installation);

// For --list: the application of each scope, one line each.
[[nodiscard]] std::string applicationLines(const Settings& settings,
                                           const Installation& installation);

}  // namespace kuv::registration
