#pragma once

#include <string>
#include <string_view>

namespace kuv::platform {

// The release every program of this build belongs to (the project's version).
[[nodiscard]] std::string_view programVersion();

// What the programs a person runs answer to "--version": "<program> <version>\n".
[[nodiscard]] std::string versionText(std::string_view program);

// One line naming the problem and where to find help, for standard error:
// "<program>: <problem>\nTry '<program> --help'.\n". Callers exit with 2.
[[nodiscard]] std::string usageErrorText(std::string_view program, std::string_view problem);

}  // namespace kuv::platform
