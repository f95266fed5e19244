#pragma once

#include <cstdint>
#include <libtorrent/kademlia/dht_state.hpp>
#include <libtorrent/session.hpp>
#include <memory>
#include <string>

#include "torrent-helper/dht_cache.hpp"

namespace kuv::torrent {

// Who may receive piece data from us.
enum class UploadPolicy {
  Never,         // -no-upload: no piece data to any peer
  Reciprocal,    // downloading: only peers that hold pieces we want, within a credit
  AnyInterested  // -seed-only: every interested peer
};

// Bytes of piece data we grant a peer beyond what it has given us.
inline constexpr std::int64_t kUploadCredit = 102400;

struct EngineOptions {
  std::string dataDirectory;
  UploadPolicy upload = UploadPolicy::Reciprocal;
  std::int64_t downloadLimit = 0;  // bytes per second; 0 is unlimited
  std::int64_t uploadLimit = 0;
  // A download rather than a seed-only run (see makeEngineParams).
  bool downloading = true;
  // The DHT nodes and node ids kept from earlier runs (dht_cache.hpp); the
  // search starts from these, besides the engine's bootstrap routers.
  lt::dht::dht_state dhtState;
  // Learns the engine's listen sockets, so that the table kept at the end
  // leaves out our own DHT nodes (dht_cache.hpp); none when not wanted.
  std::shared_ptr<OwnSockets> ownSockets;
};

struct EngineResult {
  std::unique_ptr<lt::session> session;
  std::string error;  // empty on success
};

// The session parameters for these options (exposed for tests).
[[nodiscard]] lt::session_params makeEngineParams(const EngineOptions& options);

// Creates the engine with its settings, peer-class filter and upload policy.
[[nodiscard]] EngineResult createEngine(const EngineOptions& options);

// Whether a request of `length` bytes from a peer may be served.
[[nodiscard]] bool mayUpload(UploadPolicy policy, bool peerHasWantedPieces,
                             std::int64_t receivedFromPeer, std::int64_t grantedToPeer,
                             std::int64_t length);

}  // namespace kuv::torrent
