#pragma once

#include <string_view>

namespace kuv::platform {

// What an administrator sets for every user of the machine: written by
// `kuv-register --system`, read by the hosts when a user has no setting of
// their own. It lives apart from the installed programs, which belong to the
// package and may sit on a read-only /usr.
inline constexpr std::string_view kSystemSettingsFolder = "/etc/kuv-helpers";

}  // namespace kuv::platform
