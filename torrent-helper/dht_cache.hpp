#pragma once

#include <filesystem>
#include <libtorrent/kademlia/dht_state.hpp>
#include <libtorrent/session.hpp>
#include <optional>
#include <string>
#include <string_view>

// The DHT routing table kept between runs, so that a magnet link starts its
// search from nodes that answered last time instead of the bootstrap routers.
// Several kuv-torrent processes share the one file: each reads it at start and
// replaces it whole when it has a table of its own worth keeping.
namespace kuv::torrent {

// Reading more than this is never needed (a full table is a few KiB): a
// larger file is not ours and is ignored.
inline constexpr std::size_t kMaxDhtStateBytes = 1024 * 1024;

// ${XDG_CACHE_HOME:-~/.cache}/kuv-torrent/dht/routing-table, its folder made
// private to the user when missing; nothing when there is no safe place.
[[nodiscard]] std::optional<std::filesystem::path> dhtStateFile();

// The nodes and node ids in `bytes`; an empty state when they are not a table
// this program wrote (or one in the same format).
[[nodiscard]] lt::dht::dht_state parseDhtState(std::string_view bytes);

// The kept table at `file`: empty when the file is missing, unreadable, not a
// regular file, too large or corrupt.
[[nodiscard]] lt::dht::dht_state loadDhtState(const std::filesystem::path& file);

// Replaces `file` with the engine's current table, in one rename. A table
// without a single node is not written, so that a run that never reached the
// DHT keeps the nodes an earlier run found. Empty on success or when nothing
// was written, else why the file could not be replaced.
[[nodiscard]] std::string saveDhtState(const lt::session& engine,
                                       const std::filesystem::path& file);

}  // namespace kuv::torrent
