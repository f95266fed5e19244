#pragma once

#include <filesystem>

#include "platform/http_client.hpp"
#include "platform/notification_center.hpp"

namespace kuv::extension {

// What the extension's handlers need from the outside world. Owned by the
// program and outliving every handler and request. A program that answers
// only the file actions leaves the network and notification parts out.
struct ExtensionServices {
  // The extension's bundle: the directory its resources are read from.
  std::filesystem::path bundleDirectory;
  // Image downloads and bridge calls; null where the program has no network.
  platform::HttpRequester* http = nullptr;
  // Desktop notifications; null where the program does without.
  platform::NotificationCenter* notifications = nullptr;

  // Whether the actions that need the network and the notification service
  // can be answered here.
  [[nodiscard]] bool complete() const { return http != nullptr && notifications != nullptr; }
};

}  // namespace kuv::extension
