#pragma once

#include <functional>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torrent-helper/flags.hpp"
#include "torrent-helper/stop_token.hpp"

namespace kuv::torrent {

// Tracker tiers in the order the source gave them; the engine may reorder
// trackers within a tier, so the saved metainfo is written from this copy.
using TrackerTiers = std::vector<std::vector<std::string>>;

struct AddedTorrent {
  lt::torrent_handle handle;
  TrackerTiers trackers;
};

struct AddSourceResult {
  std::optional<AddedTorrent> torrent;
  std::function<void()> cleanup;  // empty unless the source was fetched over HTTP(S)
  std::string error;              // empty on success
  // The file was read but is not a torrent (its bytes are no metainfo).
  bool notATorrent = false;
};

// Turns the source text (magnet link, http(s) URL, file URL or path) into a
// torrent of `engine` stored in `dataDirectory`.
[[nodiscard]] AddSourceResult addSource(StopToken& stop, lt::session& engine,
                                        std::string_view source, const std::string& dataDirectory);

// Whether the source text, once trimmed, starts with an http: or https:
// scheme (any case): such a source is fetched with libcurl.
[[nodiscard]] bool namesHttpScheme(std::string_view source);

struct FetchResult {
  std::string path;   // the temporary .torrent file
  std::string error;  // empty on success
};

// Largest .torrent body accepted over HTTP.
inline constexpr std::size_t kMaxTorrentBody = 33554432;

// Downloads a .torrent file into a fresh ".kuv-source-<n>.torrent" file of
// `dataDirectory`; cancelled by the stop token.
[[nodiscard]] FetchResult fetchTorrent(StopToken& stop, const std::string& url,
                                       const std::string& dataDirectory, long timeoutSeconds = 45);

// Writes the torrent's metainfo to `path` (through "<path>.tmp" and a
// rename). Empty on success, else the error text.
[[nodiscard]] std::string saveMetainfo(const AddedTorrent& torrent, const std::string& path);

// Percent-decoded path of a file URL ("file://host/p%20q" gives "/p q"); the
// error text when it is malformed.
struct FileUrlPath {
  std::string path;
  std::string error;
};
[[nodiscard]] FileUrlPath fileUrlPath(std::string_view url);

}  // namespace kuv::torrent
