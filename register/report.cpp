/*
 * Builds the label that starts a message, and records a refusal as one error line with status 1.
 */
#include "register/report.hpp"

namespace kuv::registration {

std::string prefix(const std::string& label) {
  return label + ": ";
}

void refuse(const std::string& label, const std::string& problem, std::string_view ending,
            Report& report) {
  report.err += "kuv-register: " + prefix(label) + problem + "; " + std::string(ending) + "\n";
  report.status = 1;
}

}  // namespace kuv::registration
