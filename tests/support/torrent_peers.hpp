#pragma once

// Real BitTorrent peers on 127.0.0.1 for end-to-end tests of kuv-torrent: a
// torrent made by mktorrent, an opentracker, aria2c seeders and leechers, a
// local HTTP server that serves .torrent files (and misbehaves on purpose),
// and a runner that drives the real kuv-torrent binary and reads its events.
// Every fixture stops its processes and removes its files when it goes away.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/subprocess.hpp"

namespace httplib {
class Server;
}

namespace kuv::test {

using namespace std::chrono_literals;

// A loopback TCP port that was free a moment ago (the OS picked it).
[[nodiscard]] int freeLoopbackPort();
// Whether something accepts TCP connections on 127.0.0.1:port.
[[nodiscard]] bool acceptsConnections(int port);
// Whether process `pid` itself listens on TCP `port`. A port picked a moment
// earlier may have been taken by someone else, who then accepts the
// connections: only the listener's owner tells whether our peer got it.
[[nodiscard]] bool listensOn(pid_t pid, int port);

// Deterministic pseudo-random bytes, so a failing run can be reproduced.
[[nodiscard]] std::string pseudoRandomBytes(size_t size, uint64_t seed);
// SHA-256 of a file in lower-case hex, computed by the system's sha256sum.
[[nodiscard]] std::string sha256OfFile(const std::filesystem::path& path);

struct TorrentRecipe {
  std::string name = "content.bin";  // file name, also the torrent's name
  size_t size = 3 * 1024 * 1024;
  uint64_t seed = 1;
  int pieceLengthLog2 = 16;  // 64 KiB pieces
  std::string announce;      // empty: no tracker
  std::string webSeed;       // empty: none
  // When not empty, `name` is a folder holding these files (relative path,
  // size) instead of one file of `size` bytes.
  std::vector<std::pair<std::string, size_t>> files;
};

// Content written into `contentDir` and a .torrent made from it by mktorrent.
struct TorrentFiles {
  std::filesystem::path
      content;  // contentDir / name (a file, or the folder of a multi-file torrent)
  std::filesystem::path torrent;  // the .torrent file
  std::string infohash;           // v1 infohash, 40 lower-case hex digits
  std::string magnet;             // magnet link with the tracker, if any
  std::string name;
  size_t size = 0;
  int pieceLength = 0;
  std::string bytes;         // the content itself (single-file torrents)
  std::string torrentBytes;  // the .torrent file itself
};

// Writes the content and runs mktorrent; throws std::runtime_error on failure
// (a fixture that cannot be built must fail the test loudly).
[[nodiscard]] TorrentFiles makeTorrent(const std::filesystem::path& contentDir,
                                       const std::filesystem::path& torrentPath,
                                       const TorrentRecipe& recipe);
// v1 infohash (lower-case hex) of the info dictionary of a .torrent file, or
// nothing when it is not a valid torrent.
[[nodiscard]] std::optional<std::string> infohashOfTorrentFile(const std::filesystem::path& path);
// The "announce-list" of a .torrent file, tier by tier (empty when it has none
// or the file is not a torrent).
[[nodiscard]] std::vector<std::vector<std::string>> trackerTiersOfTorrentFile(
    const std::filesystem::path& path);

// opentracker on 127.0.0.1 (TCP and UDP on one port) serving a whitelist.
class Opentracker {
 public:
  // port 0: pick a free one, and another when opentracker cannot bind it.
  // A given port is tried once; throws std::runtime_error when opentracker
  // does not listen on it.
  explicit Opentracker(const std::vector<std::string>& infohashes, int port = 0);
  ~Opentracker();
  Opentracker(const Opentracker&) = delete;
  Opentracker& operator=(const Opentracker&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string announceUrl() const;
  // Adds an infohash to the whitelist and makes the tracker reload it.
  void allow(const std::string& infohash);

 private:
  void writeWhitelist() const;
  std::filesystem::path dir_;
  std::vector<std::string> infohashes_;
  int port_ = 0;
  std::unique_ptr<Subprocess> process_;
};

// A torrent announced to an opentracker of its own. The announce URL holds
// the tracker's port, so the port is picked before the tracker runs; when
// someone takes it in between, the torrent is made again (same content, same
// infohash) for another port.
struct TrackedTorrent {
  TorrentFiles files;
  std::unique_ptr<Opentracker> tracker;
};
// `recipe.announce` is replaced by the tracker's announce URL.
[[nodiscard]] TrackedTorrent makeTrackedTorrent(const std::filesystem::path& contentDir,
                                                const std::filesystem::path& torrentPath,
                                                TorrentRecipe recipe);

struct Aria2Options {
  std::filesystem::path torrent;      // a .torrent file
  std::filesystem::path dir;          // where the content lives or goes
  int firstPort = 0;                  // listen port tried first; 0: a free one
  bool seed = false;                  // seed what is in dir without checking it
  bool checkExisting = false;         // leecher: hash what is in dir first
  int trackerInterval = 0;            // seconds between announces; 0: tracker's
  std::string address = "127.0.0.1";  // the one address it binds and announces from
  int64_t maxUploadLimit = 0;         // bytes per second; 0: unlimited
  int64_t maxDownloadLimit = 0;
  // "host:port" of a DHT node to join through; empty: the DHT stays off. Its
  // routing table is kept in `dir`/.aria2-dht.dat.
  std::string dhtEntryPoint;
  bool peerExchange = false;  // tell peers about other peers (ut_pex)
  std::vector<std::string> extraArgs;
};

// A seeder of what is already in `dir`.
[[nodiscard]] Aria2Options seederOptions(const std::filesystem::path& torrent,
                                         const std::filesystem::path& dir);
// A leecher that announces every second, so that it finds peers that started
// after it (only leechers re-announce quickly: a seeder that does so redials
// peers that already hold a connection to it).
[[nodiscard]] Aria2Options leecherOptions(const std::filesystem::path& torrent,
                                          const std::filesystem::path& dir);

// aria2c as a seeder or a leecher on 127.0.0.1, with DHT, local discovery and
// peer exchange off so that it only finds peers through the tracker. aria2c
// ends when it cannot bind its listen port; it is then started again on
// another one.
class Aria2Peer {
 public:
  explicit Aria2Peer(const Aria2Options& options);
  ~Aria2Peer();
  Aria2Peer(const Aria2Peer&) = delete;
  Aria2Peer& operator=(const Aria2Peer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  // The UDP port of its DHT node (on its address); 0 when the DHT is off.
  [[nodiscard]] int dhtPort() const { return dhtPort_; }
  [[nodiscard]] std::optional<int> wait(std::chrono::milliseconds timeout);
  void stop();
  [[nodiscard]] std::string log();

 private:
  int port_ = 0;
  int dhtPort_ = 0;
  std::unique_ptr<Subprocess> process_;
};

// Independent BitTorrent implementations that kuv-torrent has to work with.
enum class PeerClient { Aria2, Rtorrent, Qbittorrent, Ctorrent };
[[nodiscard]] const char* clientName(PeerClient client);

struct ClientOptions {
  PeerClient client = PeerClient::Aria2;
  std::filesystem::path torrent;   // a .torrent file of a single file
  std::filesystem::path dir;       // seeding: holds the content; leeching: receives it
  std::filesystem::path stateDir;  // the client's own files (session, profile, bitfield)
  bool seed = false;               // seeding trusts what is in `dir` without checking it
  // A loopback address of its own: rtorrent and ctorrent refuse peers that
  // share theirs, and the tracker lists each peer under the address its
  // announce came from.
  std::string address = "127.0.0.2";
  // rtorrent only: "address:port" of a DHT node that it joins through and
  // announces itself to; empty: its DHT stays off.
  std::string dhtNode;
  // qbittorrent-nox only: local service discovery on (multicast
  // announcements on the address's network).
  bool localDiscovery = false;
};

// One of those clients as a seeder or a leecher, with DHT (unless `dhtNode`
// names one), peer exchange and local discovery (unless asked for) off so that it finds peers
// through the tracker only. It is
// started on another port when the one picked was taken in the meantime.
class ClientPeer {
 public:
  explicit ClientPeer(const ClientOptions& options);
  ~ClientPeer();
  ClientPeer(const ClientPeer&) = delete;
  ClientPeer& operator=(const ClientPeer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string log();

 private:
  std::unique_ptr<Aria2Peer> aria2_;
  std::unique_ptr<Subprocess> process_;
  int port_ = 0;
};

// Moves this process (and what it starts later) into a network namespace of
// its own that looks like a host on a network: loopback, and a veth pair with
// `addresses` (each "a.b.c.d/len") on one end and the default route through
// it. The other end has no address, so whatever takes the default route is
// dropped there; the system's name servers are unreachable. The engine runs its DHT only on
// interfaces with a route to the Internet, never on loopback-only ones. Throws when it cannot.
void enterNetworkWithDefaultRoute(const std::vector<std::string>& addresses);

// The programs that can stand as a node of a small DHT.
enum class DhtNodeClient { Qbittorrent, Transmission };

// A node of a small DHT: qbittorrent-nox, or transmission-cli, with the DHT on
// and no torrent of the test's (transmission-cli needs one to run: it gets a
// small one of its own), bound to `address`; the DHT shares the TCP port.
class DhtNode {
 public:
  DhtNode(std::string address, const std::filesystem::path& stateDir,
          DhtNodeClient client = DhtNodeClient::Qbittorrent);
  ~DhtNode();
  DhtNode(const DhtNode&) = delete;
  DhtNode& operator=(const DhtNode&) = delete;

  [[nodiscard]] const std::string& address() const { return address_; }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string endpoint() const { return address_ + ":" + std::to_string(port_); }
  [[nodiscard]] std::string log();

 private:
  std::string address_;
  int port_ = 0;
  std::unique_ptr<Subprocess> process_;
};

// The peers ("address:port") that the DHT node at `address`:`port` knows for
// `infohash` (40 hex digits), asked with one KRPC get_peers query; empty when
// it names none or does not answer within `timeout`.
[[nodiscard]] std::vector<std::string> dhtPeersAt(const std::string& address, int port,
                                                  const std::string& infohash,
                                                  std::chrono::milliseconds timeout);

// A kept DHT routing table, as kuv-torrent reads it from its cache folder,
// naming these IPv4 nodes ("address", port).
[[nodiscard]] std::string dhtTableNaming(const std::vector<std::pair<std::string, int>>& nodes);

// Bytes of `file` that hold the same 16 KiB blocks as `reference`, counted in
// whole blocks: how much of the content a peer has (a block of random data
// matches only when it was really received). A missing file counts as 0.
[[nodiscard]] int64_t bytesMatching(const std::filesystem::path& file,
                                    const std::string& reference);

// Names in `dir` that a run must not leave behind: ".kuv-source-*" files, the
// metainfo's temporary ".kuv-meta.torrent.*" and "*.tmp" files.
[[nodiscard]] std::vector<std::string> leftovers(const std::filesystem::path& dir);

// A local HTTP server on 127.0.0.1 with the paths a .torrent fetch meets:
//   /t.torrent     the torrent's bytes          /missing    404
//   /moved         301 to /t.torrent            /to-file    302 to a file:// URL
//   /empty         200 with no body             /max        200 with 33554432 bytes
//   /over          200 with 33554433 bytes      /drip       one byte a second
class TorrentHttpServer {
 public:
  TorrentHttpServer(std::string torrentBytes, std::string fileUrl);
  ~TorrentHttpServer();
  TorrentHttpServer(const TorrentHttpServer&) = delete;
  TorrentHttpServer& operator=(const TorrentHttpServer&) = delete;

  [[nodiscard]] std::string url(const std::string& path) const;
  // Requests answered so far, and /drip requests begun (its answer never ends
  // while the client waits).
  [[nodiscard]] int requests() const { return requests_.load(); }
  [[nodiscard]] int dripsStarted() const { return dripsStarted_.load(); }
  [[nodiscard]] std::string lastUserAgent() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> dripsStarted_{0};
  mutable std::mutex agentMutex_;
  std::string lastUserAgent_;
};

// One event line of kuv-torrent: the bytes as written and their parse.
struct TorrentEvent {
  std::string raw;
  nlohmann::json json;  // discarded value when the line is not JSON
  [[nodiscard]] std::string type() const;
  [[nodiscard]] bool has(const char* key) const { return json.is_object() && json.contains(key); }
  [[nodiscard]] int64_t number(const char* key) const;  // 0 when absent
};

// The real kuv-torrent binary with its stdout read line by line.
class KuvTorrent {
 public:
  // `env` is set on top of the test's own environment. A `launcher` (a
  // program and its first arguments, such as kuv-test-failing-calls) runs it,
  // given kuv-torrent's path twice (program and argv[0]) before `args`.
  explicit KuvTorrent(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env = {},
                      const std::vector<std::string>& launcher = {});
  ~KuvTorrent();
  KuvTorrent(const KuvTorrent&) = delete;
  KuvTorrent& operator=(const KuvTorrent&) = delete;

  // The next line, or nothing at EOF or when the timeout passes.
  std::optional<TorrentEvent> next(std::chrono::milliseconds timeout);
  // Reads lines until one of the given type arrives (returned) or EOF/timeout.
  std::optional<TorrentEvent> until(const std::string& type, std::chrono::milliseconds timeout);
  // Reads every line until EOF and waits for the exit status.
  std::optional<int> finish(std::chrono::milliseconds timeout);
  void signal(int sig) { process_->sendSignal(sig); }
  // The process id (kuv-torrent execs its engine under the same id).
  [[nodiscard]] pid_t pid() const { return process_->pid(); }
  [[nodiscard]] const std::vector<TorrentEvent>& events() const { return events_; }
  [[nodiscard]] std::vector<std::string> types() const;
  [[nodiscard]] std::string stderrText() { return process_->stderrText(); }
  // All lines so far, for failure messages.
  [[nodiscard]] std::string transcript() const;

 private:
  std::unique_ptr<Subprocess> process_;
  std::vector<TorrentEvent> events_;
};

// The real kuv-torrent with stderr on a pseudo-terminal (as when a person
// runs it in a shell) and stdout on a pipe (as the parent reads it), or on
// the same terminal (as when a person runs it without redirecting anything).
class KuvTorrentOnTerminal {
 public:
  enum class Stdout { Pipe, SameTerminal };
  // `columns` is the width the terminal reports; `launcher` as for KuvTorrent.
  KuvTorrentOnTerminal(const std::vector<std::string>& args, int columns, Stdout out = Stdout::Pipe,
                       const std::vector<std::string>& launcher = {});
  ~KuvTorrentOnTerminal();
  KuvTorrentOnTerminal(const KuvTorrentOnTerminal&) = delete;
  KuvTorrentOnTerminal& operator=(const KuvTorrentOnTerminal&) = delete;

  // Waits until stdout (wherever it goes) has carried a line of this event type.
  [[nodiscard]] bool until(const std::string& type, std::chrono::milliseconds timeout);
  void signal(int sig);
  // Waits for the exit and for both streams to end; the exit status, or
  // nothing at the deadline.
  std::optional<int> finish(std::chrono::milliseconds timeout);
  // What reached stdout and the terminal so far.
  [[nodiscard]] std::string stdoutText() const;
  [[nodiscard]] std::string terminalText() const;

 private:
  void pump();
  pid_t pid_ = -1;
  int stdout_ = -1;    // the pipe's read end; -1 when stdout is the terminal
  int terminal_ = -1;  // the pseudo-terminal's master side
  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::string stdoutText_;
  std::string terminalText_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> drained_{false};
  std::thread reader_;
};

}  // namespace kuv::test
