#pragma once

// What a run of kuv-register tells the person: what it did on standard
// output, what it could not do on standard error, and the exit status.

#include <string>
#include <string_view>

namespace kuv::registration {

struct Report {
  std::string out;  // one line per browser and host
  std::string err;
  int status = 0;  // 0 done, 1 something could not be done
};

// "label: ", the start of every line about one browser.
[[nodiscard]] std::string prefix(const std::string& label);

// Records that nothing more is done for `label` because of `problem`;
// `ending` says what was then not done ("nothing was written").
void refuse(const std::string& label, const std::string& problem, std::string_view ending,
            Report& report);

}  // namespace kuv::registration
