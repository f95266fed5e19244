/*
 * Gets the DHT cache folder from the platform's private cache directory helper.
 */
#include "torrent-helper/cache_folder.hpp"

namespace kuv::torrent {

platform::PrivateDirectoryResult dhtFolder() {
  return platform::privateCacheDirectory("kuv-torrent", "dht");
}

}  // namespace kuv::torrent
