#pragma once

#include <libtorrent/disk_interface.hpp>
#include <libtorrent/io_context.hpp>
#include <libtorrent/settings_pack.hpp>
#include <memory>

namespace kuv::torrent {

// The engine's POSIX disk back-end opens, seeks and closes the file for every
// 16 KiB block it writes, every block it reads back for hashing and every
// block it reads for a peer; in a fast download those calls were about 29 %
// of the helper's CPU, in seeding about 9 %. This back-end keeps the files
// open and does block writes, block reads for peers and v1 piece hashing
// itself with pwrite/pread. Everything else (checking, moving, renaming,
// deleting, part files for skipped files) goes to the POSIX back-end
// unchanged, and so does any block or piece the fast path cannot do (a
// missing or short file, an I/O error, a symlink, a v2 hash, a torrent with
// skipped files or renamed or moved files), so errors keep the engine's own
// reports.
[[nodiscard]] std::unique_ptr<lt::disk_interface> makePooledDiskIO(
    lt::io_context& ioc, lt::settings_interface const& settings, lt::counters& counters);

}  // namespace kuv::torrent
