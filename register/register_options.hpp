#pragma once

// kuv-register's command line.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "register/settings.hpp"

namespace kuv::registration {

inline constexpr std::string_view kDefaultNativeHostName = "com.tamsory.kuv.native";
inline constexpr std::string_view kDefaultExtensionHostName = "com.tamsory.kuv.extension";

// The extensions allowed to start the hosts when none is named. The stores
// have not given the KUV extension its IDs yet: the Chromium one below is the
// ID form of "com.tamsory.kuv" (SHA-256, first 32 hex digits as a..p) and holds
// until the store's ID replaces it here; until then a browser's extension is
// named with --origin / --firefox-id.
inline constexpr std::string_view kDefaultChromiumOrigin =
    "chrome-extension://noafpmgiiljgembdnbafhgipolaifbch/";
inline constexpr std::string_view kDefaultFirefoxId = "kuv@tamsory.com";

struct ShowUsage {};
struct ShowVersion {};
struct UsageError {
  std::string message;
};

using ParsedCommandLine = std::variant<Settings, ShowUsage, ShowVersion, UsageError>;

[[nodiscard]] ParsedCommandLine parseCommandLine(const std::vector<std::string_view>& arguments);

[[nodiscard]] std::string usageText();

}  // namespace kuv::registration
