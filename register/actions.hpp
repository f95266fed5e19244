#pragma once

// The four things kuv-register does, each in a file of its own; a run has
// already been allowed to go ahead when one of them is called.

#include "register/report.hpp"
#include "register/settings.hpp"

namespace kuv::registration {

// registering.cpp
void registerForUser(const Settings& settings, const Installation& installation, Report& report);
void registerSystemWide(const Settings& settings, const Installation& installation, Report& report);
// In the folder --manifest-folder names, which is then remembered.
void registerInFolder(const Settings& settings, const Installation& installation, Report& report);

// listing.cpp
void list(const Settings& settings, const Installation& installation, Report& report);

// removing.cpp
void unregister(const Settings& settings, const Installation& installation, Report& report);

// checking.cpp
void check(const Settings& settings, const Installation& installation, Report& report);

}  // namespace kuv::registration
