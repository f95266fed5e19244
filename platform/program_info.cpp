#include "platform/program_info.hpp"

#include <string>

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
  text += problem;
  text += "\nTry '";
  text += program;
  text += " --help'.\n";
  return text;
}

}  // namespace kuv::platform
