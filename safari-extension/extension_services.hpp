#pragma once

#include <filesystem>

#include "platform/http_client.hpp"

namespace kuv::extension {

// What the extension's handlers need from the outside world. Owned by the
// program and outliving every handler and request. A program that answers
// only the file actions leaves the network parts out.
struct ExtensionServices {
  // The extension's bundle: the directory its resources are read from.
  std::filesystem::path bundleDirectory;
  // Image downloads and bridge calls; null where the program has no network.
  platform::HttpRequester* http = nullptr;
};

}  // namespace kuv::extension
