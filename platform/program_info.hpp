#pragma once

#include <string>
#include <string_view>

namespace kuv::platform {

// The release every program of this build belongs to (the project's version).
[[nodiscard]] std::string_view programVersion();

// What the programs a person runs answer to "--version": "<program> <version>\n".
[[nodiscard]] std::string versionText(std::string_view program);

// One line naming the problem and where to find help, for standard error:
// "<program>: <problem>\nTry '<program> --help'.\n", the problem made safe
// for a terminal. Callers exit with 2.
[[nodiscard]] std::string usageErrorText(std::string_view program, std::string_view problem);

// What a person may ask any program for, whatever else it takes: "--help"
// (or "-h") and "--version". No browser and no caller passes either.
enum class PersonRequest { None, Help, Version };
[[nodiscard]] PersonRequest personRequest(std::string_view argument);

// Writes the help text or the version to stdout; the exit status (0, or 1
// when stdout cannot be written).
[[nodiscard]] int answerPersonRequest(PersonRequest request, std::string_view program,
                                      std::string_view helpText);

// A program that browsers start, run by hand in a shell, would wait without a
// word for binary messages nobody can type. When `input` is a terminal it
// writes "<program>: <sentence>" as one line to stderr; on a pipe (a browser)
// nothing, since browsers copy a host's stderr into their own log.
void noteTerminalInput(int input, std::string_view program, std::string_view sentence);

}  // namespace kuv::platform
