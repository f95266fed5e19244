#include "safari-extension/host_confinement.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/full_write.hpp"
#include "platform/program_location.hpp"
#include "platform/user_folders.hpp"
#include "safari-extension/zip_transfer.hpp"

namespace kuv::extension {
namespace {

// The notification service is reached over the session bus; a bus at an
// abstract socket address (older dbus-launch set-ups) must stay reachable.
bool sessionBusIsAbstract() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address != nullptr &&
         std::string_view(address).find("abstract=") != std::string_view::npos;
}

}  // namespace

platform::Confinement confineExtensionHost() {
  platform::ConfinementRules rules;
  if (const auto downloads = platform::downloadsDirectory()) {
    // A folder that cannot be made now gets no rule; saving there fails with
    // the reason it always gave.
    std::error_code ec;
    std::filesystem::create_directories(*downloads, ec);
    rules.writableFolders.push_back(*downloads);
  }
  if (const auto staging = zipTempDirectory(); staging.directory) {
    rules.writableFolders.push_back(staging.directory->path);
  }
  rules.startablePrograms = {platform::besideThisProgram("kuv-extension-host-net")};
  // Finished archives are renamed from the staging folder into Downloads.
  rules.movesBetweenFolders = true;
  rules.reachesAbstractSockets = sessionBusIsAbstract();
  platform::Confinement confinement = platform::confineThisProcess(rules);
  if (!confinement.confined()) {
    // Chromium copies a host's stderr into its own log; nothing else reads it.
    (void)platform::writeAll(STDERR_FILENO, "kuv-extension-host: running unconfined: " +
                                                confinement.unconfinedBecause + ".\n");
  }
  return confinement;
}

}  // namespace kuv::extension
