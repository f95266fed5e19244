#pragma once

#include <string>

namespace kuv::torrent {

// The whole helper: parses the command line, runs the transfer and returns the
// exit status (the error exit ends the process itself).
[[nodiscard]] int runHelper(int argc, char** argv);

// Creates `path` and its missing parents with mode 0755 (less the umask).
// Empty on success, else "mkdir <path>: <reason>".
[[nodiscard]] std::string makeDirectories(const std::string& path);

}  // namespace kuv::torrent
