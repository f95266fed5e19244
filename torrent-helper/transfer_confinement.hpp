#pragma once

#include "platform/self_confinement.hpp"
#include "torrent-helper/flags.hpp"

namespace kuv::torrent {

// Confines a run, once its command line is checked and its data folder made,
// to what a transfer writes: the data folder (the torrent's files, a fetched
// .torrent while it is read, the saved metainfo) and the folder of the kept
// DHT table (made first when missing). `handsOverTo` names the one program
// beside this one that may be executed (kuv-torrent: kuv-torrent-engine);
// nullptr: none. What a peer or a source makes the engine write elsewhere is
// refused, as it is in a folder the user cannot write.
[[nodiscard]] platform::Confinement confineTransfer(const Options& options,
                                                    const char* handsOverTo);

}  // namespace kuv::torrent
