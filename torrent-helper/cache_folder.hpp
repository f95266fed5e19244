#pragma once

#include "platform/user_folders.hpp"

namespace kuv::torrent {

// ${XDG_CACHE_HOME:-~/.cache}/kuv-torrent/dht, where the DHT routing table is
// kept between runs; made private to the user when missing. Kept apart from
// the table itself so that kuv-torrent can make it without loading the engine.
[[nodiscard]] platform::PrivateDirectoryResult dhtFolder();

}  // namespace kuv::torrent
