#include "torrent-helper/transfer_confinement.hpp"

#include "platform/program_location.hpp"
#include "torrent-helper/cache_folder.hpp"

namespace kuv::torrent {

platform::Confinement confineTransfer(const Options& options, const char* handsOverTo) {
  platform::ConfinementRules rules;
  rules.writableFolders.emplace_back(options.dir);
  // Without a safe folder no table is kept, and none needs to be written.
  if (const auto dht = dhtFolder(); dht.directory) {
    rules.writableFolders.push_back(dht.directory->path);
  }
  if (handsOverTo != nullptr) {
    rules.startablePrograms.push_back(platform::besideThisProgram(handsOverTo));
  }
  // Files are replaced within their own folder; nothing moves between the
  // two, so the first Landlock ABI confines as well.
  rules.movesBetweenFolders = false;
  return platform::confineThisProcess(rules);
}

}  // namespace kuv::torrent
