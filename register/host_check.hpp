#pragma once

// Proving a registration: start a host exactly as its browser would, send it
// one message that needs no desktop application, and judge the reply.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace kuv::registration {

enum class HostKind { Native, Extension };

struct HostStart {
  // The file the manifest names (the host, or a Flatpak browser's launcher).
  std::filesystem::path program;
  // The command line as the browser runs it, program included.
  std::vector<std::string> argv;
  bool throughLauncher = false;  // a failure before any reply is the launcher's
  // The program as it was checked (an O_PATH descriptor), started as it is
  // held; unused for a launcher.
  int descriptor = -1;
};

// Empty when the host answered as it should, else the reason, as a few words
// for the person ("no reply within 10 s", "missing program /x/kuv-native-host").
[[nodiscard]] std::string checkHost(const HostStart& start, HostKind kind,
                                    std::chrono::milliseconds timeout);

}  // namespace kuv::registration
