#pragma once

// The desktop application's bundle named with --app, checked where it is
// given rather than when the extension meets a wrong one.

#include <filesystem>
#include <string>

#include "register/browser_locations.hpp"

namespace kuv::registration {

// Empty when the hosts can use `bundle`: a folder holding Contents/Info.plist
// with a version, named by a path the hosts read back unchanged from
// "app-path.txt" and, for every user (Scope::System), that only root can
// change. Else the reason, as a sentence for the person.
// Each reason ends with what to do about it.
[[nodiscard]] std::string appBundleProblem(const std::filesystem::path& bundle, Scope scope);

// Why someone other than root could change `bundle` or a folder above it, or
// empty: the first place on the way ("… belongs to …").
[[nodiscard]] std::string changeableBundle(const std::filesystem::path& bundle);

}  // namespace kuv::registration
