#pragma once

#include <filesystem>
#include <libtorrent/extensions.hpp>
#include <libtorrent/kademlia/dht_state.hpp>
#include <libtorrent/session.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/user_folders.hpp"

// The DHT routing table kept between runs, so that a magnet link starts its
// search from nodes that answered last time instead of the bootstrap routers.
// Several kuv-torrent processes share the one file: each reads it at start and
// replaces it whole when it has a table of its own worth keeping.
namespace kuv::torrent {

// Reading more than this is never needed (a full table is a few KiB): a
// larger file is not ours and is ignored.
inline constexpr std::size_t kMaxDhtStateBytes = 1024 * 1024;

// The table's folder, ${XDG_CACHE_HOME:-~/.cache}/kuv-torrent/dht, made
// private to the user when missing and held open; nothing when there is no
// safe place. The table is read and written relative to the open folder, so
// no folder swapped in along the path afterwards can redirect it.
[[nodiscard]] std::optional<platform::PrivateDirectory> dhtStateFolder();

// The table's name in that folder.
inline constexpr const char* kDhtStateName = "routing-table";

// The nodes and node ids in `bytes`; an empty state when they are not a table
// this program wrote (or one in the same format).
[[nodiscard]] lt::dht::dht_state parseDhtState(std::string_view bytes);

// The kept table in the open folder `folder`: empty when the file is
// missing, unreadable, a link, not a regular file, too large or corrupt.
[[nodiscard]] lt::dht::dht_state loadDhtState(int folder);

// The addresses and ports this process listens on, which are also those of
// its DHT nodes (the engine runs one per listen socket, on the socket's port).
// Those nodes learn each other through the DHT; kept, they would be dead
// entries in the next run's table, and with one node per /24 in a search a
// dead entry can stand in for the live node of its /24 until it times out.
class OwnSockets {
 public:
  void add(const lt::udp::endpoint& endpoint);
  [[nodiscard]] std::vector<lt::udp::endpoint> endpoints() const;

 private:
  // Written on the engine's network thread, read on the main one.
  mutable std::mutex mutex_;
  std::vector<lt::udp::endpoint> endpoints_;
};

// A plugin for the engine's session parameters that adds each listen socket to
// `sockets` as the engine opens it; it must be in place before the engine
// starts, since the sockets are opened at once.
[[nodiscard]] std::shared_ptr<lt::plugin> recordListenSockets(std::shared_ptr<OwnSockets> sockets);

// `state` without the nodes at any of `own`.
[[nodiscard]] lt::dht::dht_state withoutOwnNodes(lt::dht::dht_state state,
                                                 const std::vector<lt::udp::endpoint>& own);

// Replaces the table in `folder` with the engine's current table less the nodes that are this
// process's own sockets, in one rename. A table without a single other node is
// not written, so that a run that never reached the DHT keeps the nodes an
// earlier run found. Empty on success or when nothing was written, else why
// the file could not be replaced.
[[nodiscard]] std::string saveDhtState(const lt::session& engine, const OwnSockets& own,
                                       const platform::PrivateDirectory& folder);

}  // namespace kuv::torrent
