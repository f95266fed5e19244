#include "torrent-helper/engine.hpp"

#include <algorithm>
#include <climits>
#include <exception>
#include <libtorrent/alert.hpp>
#include <libtorrent/extensions.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/peer_request.hpp>
#include <libtorrent/posix_disk_io.hpp>
#include <libtorrent/settings_pack.hpp>
#include <limits>

#include "torrent-helper/pooled_disk_io.hpp"

namespace kuv::torrent {
namespace {

int clampToInt(std::int64_t value) {
  return static_cast<int>(std::min<std::int64_t>(value, std::numeric_limits<int>::max()));
}

// Serves or swallows each incoming block request according to the policy. A
// swallowed request is simply never answered: answering with a reject made
// peers re-request the same block millions of times.
class UploadGate final : public lt::peer_plugin {
 public:
  UploadGate(UploadPolicy policy, lt::peer_connection_handle peer)
      : policy_(policy), peer_(std::move(peer)) {}

  bool on_request(const lt::peer_request& request) override {
    if (policy_ == UploadPolicy::AnyInterested) return false;
    std::int64_t received = 0;
    if (policy_ == UploadPolicy::Reciprocal) {
      lt::peer_info info;
      peer_.get_peer_info(info);
      received = info.total_download;
    }
    const bool wanted = policy_ == UploadPolicy::Reciprocal && peer_.is_interesting();
    if (!mayUpload(policy_, wanted, received, granted_, request.length)) return true;
    granted_ += request.length;
    return false;
  }

 private:
  UploadPolicy policy_;
  lt::peer_connection_handle peer_;
  // Bytes of requests let through so far; counted at the request rather than
  // when sent, so that queued requests cannot overrun the credit.
  std::int64_t granted_ = 0;
};

class TorrentUploadGate final : public lt::torrent_plugin {
 public:
  explicit TorrentUploadGate(UploadPolicy policy) : policy_(policy) {}
  std::shared_ptr<lt::peer_plugin> new_connection(const lt::peer_connection_handle& peer) override {
    return std::make_shared<UploadGate>(policy_, peer);
  }

 private:
  UploadPolicy policy_;
};

class UploadPolicyPlugin final : public lt::plugin {
 public:
  explicit UploadPolicyPlugin(UploadPolicy policy) : policy_(policy) {}
  std::shared_ptr<lt::torrent_plugin> new_torrent(const lt::torrent_handle&,
                                                  lt::client_data_t) override {
    return std::make_shared<TorrentUploadGate>(policy_);
  }

 private:
  UploadPolicy policy_;
};

}  // namespace

bool mayUpload(UploadPolicy policy, bool peerHasWantedPieces, std::int64_t receivedFromPeer,
               std::int64_t grantedToPeer, std::int64_t length) {
  switch (policy) {
    case UploadPolicy::Never:
      return false;
    case UploadPolicy::AnyInterested:
      return true;
    case UploadPolicy::Reciprocal:
      return peerHasWantedPieces && grantedToPeer + length <= receivedFromPeer + kUploadCredit;
  }
  return false;
}

lt::session_params makeEngineParams(const EngineOptions& options) {
  lt::settings_pack pack;
  // Port 0 on every interface: the OS picks a free port at each start and
  // TCP and uTP share it.
  pack.set_str(lt::settings_pack::listen_interfaces, "0.0.0.0:0,[::]:0");
  pack.set_bool(lt::settings_pack::enable_dht, true);
  // Port mapping stays on (UPnP, NAT-PMP): most users sit behind a home
  // router, and peers that can dial us in are what makes seeding work there.
  pack.set_bool(lt::settings_pack::enable_upnp, true);
  pack.set_bool(lt::settings_pack::enable_natpmp, true);
  // Local service discovery stays on: peers on the same LAN are the fastest
  // ones a user can have, and the announcements never leave the LAN.
  pack.set_bool(lt::settings_pack::enable_lsd, true);
  // Outgoing connections use TCP only: the engine otherwise tries uTP first
  // and loses about 4 s on every peer that does not speak it, and over fast
  // links uTP ran at a tenth of TCP's speed. Incoming uTP is still accepted
  // so that uTP-only peers can reach us.
  pack.set_bool(lt::settings_pack::enable_outgoing_utp, false);
  pack.set_bool(lt::settings_pack::enable_incoming_utp, true);
  pack.set_bool(lt::settings_pack::enable_outgoing_tcp, true);
  pack.set_bool(lt::settings_pack::enable_incoming_tcp, true);
  // uTP peers (qbittorrent-nox and other libtorrent clients dial uTP first)
  // lose packets at their own UDP receive buffer when we send fast; with the
  // engine's 500 ms minimum timeout every such loss stalled the stream
  // (0.15x of TCP's rate over loopback, 0.22x with 100 ms, in
  // bench/torrent/utp.sh). 100 ms still exceeds the round trip of most real
  // links, so a timeout there stays a real loss and not a spurious resend.
  pack.set_int(lt::settings_pack::utp_min_timeout, 100);
  // What the engine reads ahead for a peer: half a second of the peer's
  // upload rate, but at most this much. The default ceiling of 500 KiB is
  // 20 ms of a 200 Mbit/s link; a uTP peer there got 0.78-0.82x of TCP's
  // rate with it and 0.87-0.88x with 2 MiB, with fewer resends (two runs of
  // 4 and 5 rounds, bench/torrent/utp.sh). Only peers taking more than
  // 1 MiB/s read ahead more than before; 2 MiB is reached at 4 MiB/s.
  pack.set_int(lt::settings_pack::send_buffer_watermark, 2 * 1024 * 1024);
  // A tracker that hands back our own address makes the engine dial itself and
  // then ban that IP, which also bans every other peer behind it (a shared
  // NAT, or loopback peers). Several connections per IP avoid the ban.
  pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
  // Status for metadata and finished events, tracker and storage for the
  // diagnostics of a stalled run; errors are on by default.
  pack.set_int(lt::settings_pack::alert_mask,
               lt::alert_category::error | lt::alert_category::status |
                   lt::alert_category::tracker | lt::alert_category::storage);
  // Blocks requested from one peer and not yet received. The engine's
  // default of 500 (8 MiB per peer) made peak memory 8 to 15 MB higher than
  // 64 does, on a 256 MiB download from one loopback seeder, and 64 was as
  // fast; 64 blocks (1 MiB) still keep a peer 100 ms away busy at 10 MB/s.
  pack.set_int(lt::settings_pack::max_out_request_queue, 64);
  // A peer that announces a longer request queue of its own (rtorrent: 2048)
  // raises that limit, and the engine reads everything the socket holds in
  // one go into a buffer sized to fit: with four fast loopback seeders single
  // buffers of 3 to 13 MB were seen, 37 to 62 MB peak RSS in all. The
  // kernel's receive buffer of each peer socket bounds what can be waiting:
  // 256 KiB gave 17.6 MB (512 KiB 19.5 MB, 1 MiB 24.7 MB) at the same speed
  // over loopback. It is also the TCP window, so one peer 100 ms away can
  // send at most about 2.5 MB/s; a swarm's many peers add up.
  pack.set_int(lt::settings_pack::recv_socket_buffer_size, 256 * 1024);
  if (options.downloadLimit > 0) {
    pack.set_int(lt::settings_pack::download_rate_limit, clampToInt(options.downloadLimit));
    // The deep request queue turns a limit into bursts of seconds followed
    // by stalls; a short queue keeps the rate even.
    pack.set_int(lt::settings_pack::max_out_request_queue, 16);
  }
  if (options.uploadLimit > 0) {
    pack.set_int(lt::settings_pack::upload_rate_limit, clampToInt(options.uploadLimit));
  }
  // Limits count piece data, not the IP and TCP headers around it.
  pack.set_bool(lt::settings_pack::rate_limit_ip_overhead, false);
  // A download's torrent is held in upload mode until the run has seen that
  // it fits on the disk. The engine closes connections where neither side
  // wants anything, which at that moment means every seeder, and dials a
  // peer it closed again only after a minute. A seed-only run wants nothing
  // from anyone and lets the engine close connections to other seeders.
  pack.set_bool(lt::settings_pack::close_redundant_connections, !options.downloading);
  // The engine takes an auto-managed torrent out of upload mode after this
  // many seconds, as if after a disk error, whoever put it there. The run
  // itself takes a download out once the room is checked; a seed-only run
  // must never leave it. A disk error ends the run, so nothing else is lost.
  pack.set_int(lt::settings_pack::optimistic_disk_retry, std::numeric_limits<int>::max());

  lt::session_params params(std::move(pack));
  // Plain POSIX file I/O: the memory-mapped default maps whole files and
  // showed ~550 MB resident for a 512 MiB download against ~24 MB here, at
  // the same speed. The POSIX back-end is wrapped so that block writes and
  // piece hashing keep their files open.
  params.disk_io_constructor = makePooledDiskIO;
  params.dht_state = options.dhtState;
  if (options.ownSockets) params.extensions.push_back(recordListenSockets(options.ownSockets));
  return params;
}

EngineResult createEngine(const EngineOptions& options) {
  EngineResult result;
  try {
    auto session = std::make_unique<lt::session>(makeEngineParams(options));
    // Loopback and private-range peers are in the engine's "local" class,
    // which ignores rate limits and unchoke slots. Put every address in the
    // global class so that limits and the upload policy apply to all peers.
    lt::ip_filter classes;
    const auto global = std::uint32_t{1} << static_cast<std::uint32_t>(
                            static_cast<int>(lt::session::global_peer_class_id));
    classes.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"), global);
    classes.add_rule(lt::make_address("::"),
                     lt::make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), global);
    session->set_peer_class_filter(classes);
    session->add_extension(std::make_shared<UploadPolicyPlugin>(options.upload));
    result.session = std::move(session);
  } catch (const std::exception& e) {
    result.error = e.what();
  }
  return result;
}

}  // namespace kuv::torrent
