// kuv-register: writes, removes, lists and checks the native messaging host
// manifests that let browsers start kuv-native-host and kuv-extension-host.

#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/full_write.hpp"
#include "platform/program_info.hpp"
#include "platform/program_location.hpp"
#include "register/register_options.hpp"
#include "register/registration.hpp"

namespace {

int finish(int status, const std::string& out, const std::string& err) {
  // Nothing more can be reported when the terminal is gone; the status still tells.
  (void)kuv::platform::writeAll(STDOUT_FILENO, out);
  (void)kuv::platform::writeAll(STDERR_FILENO, err);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kuv::registration;
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  const auto parsed = parseCommandLine(arguments);
  if (std::holds_alternative<ShowUsage>(parsed)) {
    return finish(0, usageText(), {});
  }
  if (std::holds_alternative<ShowVersion>(parsed)) {
    return finish(0, kuv::platform::versionText("kuv-register"), {});
  }
  if (const auto* error = std::get_if<UsageError>(&parsed)) {
    return finish(2, {}, kuv::platform::usageErrorText("kuv-register", error->message));
  }
  // A host that dies before it reads what --check sends must not end kuv-register.
  ::signal(SIGPIPE, SIG_IGN);
  auto settings = std::get<Settings>(parsed);
  settings.arguments.assign(arguments.begin(), arguments.end());

  const auto self = kuv::platform::thisProgram();
  const auto hosts = self.empty() ? std::nullopt : findHostDirectory(self);
  if (!hosts) {
    return finish(1, {},
                  "kuv-register: cannot find kuv-native-host in ../lib/kuv-helpers or beside " +
                      self.string() + "\n");
  }
  const Installation installation{*hosts, thisPlatform(), currentUserFolders(), ::geteuid()};
  const auto report = run(settings, installation);
  return finish(report.status, report.out, report.err);
}
