/*
 * Builds the short texts a command-line program shows a person. Answers to help and version
 * requests are written to stdout and a hint about typed input to stderr, while a usage error is
 * only returned as text.
 */
#include "platform/program_info.hpp"

#include <unistd.h>

#include <string>

#include "platform/full_write.hpp"
#include "platform/terminal_text.hpp"

#ifndef KUV_VERSION
#error "KUV_VERSION comes from the build (the project's version)"
#endif

namespace kuv::platform {

std::string_view programVersion() {
  return KUV_VERSION;
}

std::string versionText(std::string_view program) {
  std::string text(program);
  text += ' ';
  text += programVersion();
  text += '\n';
  return text;
}

std::string usageErrorText(std::string_view program, std::string_view problem) {
  std::string text(program);
  text += ": ";
  // The problem quotes what was typed, which a script may have taken from
  // anywhere.
  text += terminalText(problem);
  text += "\nTry '";
  text += program;
  text += " --help'.\n";
  return text;
}

// Matches the whole argument, so "--help=x" gives None.
PersonRequest personRequest(std::string_view argument) {
  if (argument == "--help" || argument == "-h") return PersonRequest::Help;
  if (argument == "--version") return PersonRequest::Version;
  return PersonRequest::None;
}

int answerPersonRequest(PersonRequest request, std::string_view program,
                        std::string_view helpText) {
  // Anything but Version gets the help text, None included, so a caller has to sort out None
  // beforehand.
  const std::string text =
      request == PersonRequest::Version ? versionText(program) : std::string(helpText);
  return writeAll(STDOUT_FILENO, text) ? 0 : 1;
}

void noteTerminalInput(int input, std::string_view program, std::string_view sentence) {
  // isatty gives 0 for a pipe and for a bad descriptor alike, so both stay silent.
  if (::isatty(input) != 1) return;
  std::string line(program);
  line += ": ";
  line += sentence;
  line += '\n';
  // Only a hint: a stderr that cannot be written changes nothing.
  (void)writeAll(STDERR_FILENO, line);
}

}  // namespace kuv::platform
