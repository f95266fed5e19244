#pragma once

#include "torrent-helper/flags.hpp"

namespace kuv::torrent {

// Start-up from the signal watcher on (the checks have passed): the engine,
// the source, the metadata and the download or seed loop. The exit status of
// the orderly shutdown; the error exit ends the process itself.
[[nodiscard]] int runTransfer(const Options& options, char** argv);

}  // namespace kuv::torrent
