#pragma once

// Whether the desktop's WebExtensions portal answers on the session bus: Snap
// Firefox starts native hosts only through it.

#include <chrono>
#include <string>

namespace kuv::registration {

struct PortalAnswer {
  bool answers = false;
  std::string detail;  // the portal's version, or why it did not answer
};

[[nodiscard]] PortalAnswer probeWebExtensionsPortal(std::chrono::milliseconds timeout);

}  // namespace kuv::registration
