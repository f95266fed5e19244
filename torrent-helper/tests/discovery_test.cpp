// Peers that no tracker names: found through a small DHT of independent
// clients on loopback, reached from the routing table kept in the user's cache
// folder, and named by another peer through peer exchange.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/file_descriptor.hpp"
#include "support/sandbox.hpp"
#include "support/torrent_peers.hpp"
#include "torrent-helper/dht_cache.hpp"

namespace kuv::test {
namespace {

// A host on a network of its own (enterNetworkWithDefaultRoute): the engine
// runs no DHT on loopback-only sockets. Each party has an address of a /24 of
// its own: the engine's DHT takes one node per /24 into a search and into its
// routing table (dht_restrict_search_ips, dht_restrict_routing_ips), as it
// should on the Internet, so nodes sharing one /24 would stand for one.
const std::vector<std::string> kAddresses{"10.71.0.1/24", "10.72.0.1/24", "10.73.0.1/24",
                                          "10.74.0.1/24", "10.75.0.1/24"};
constexpr const char* kDhtNodeAddress = "10.72.0.1";
constexpr const char* kSeederAddress = "10.73.0.1";
constexpr const char* kTransmissionAddress = "10.74.0.1";
constexpr const char* kRtorrentAddress = "10.75.0.1";

class Discovery : public Sandbox {
 protected:
  // The cache folder of a user who ran kuv-torrent before.
  std::filesystem::path cacheHome() const { return root() / "cache"; }
  std::filesystem::path keptTable() const {
    return cacheHome() / "kuv-torrent" / "dht" / "routing-table";
  }
  // The kept table as a run reads it: relative to its open folder.
  lt::dht::dht_state keptState() const {
    const platform::FileDescriptor folder(
        ::open(keptTable().parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return torrent::loadDhtState(folder.get());
  }
  void keepTable(const std::string& bytes) {
    std::filesystem::create_directories(keptTable().parent_path());
    ::chmod((cacheHome() / "kuv-torrent").c_str(), 0700);
    ::chmod(keptTable().parent_path().c_str(), 0700);
    writeFile(keptTable(), bytes);
  }
  std::map<std::string, std::string> environment() const {
    return {{"XDG_CACHE_HOME", cacheHome().string()}};
  }
  // One kuv-torrent run on the torrent's magnet link into root()/`dir`, which
  // must complete with the content whole.
  void downloadMagnet(
      const TorrentFiles& files, const std::string& dir,
      const std::function<std::string()>& peerLog = [] { return std::string(); }) {
    KuvTorrent kuv = startMagnet(files, dir);
    expectCompleted(kuv, files, dir, peerLog);
  }
  KuvTorrent startMagnet(const TorrentFiles& files, const std::string& dir) const {
    return KuvTorrent({"-source", files.magnet, "-dir", (root() / dir).string()}, environment());
  }
  void expectCompleted(KuvTorrent& kuv, const TorrentFiles& files, const std::string& dir,
                       const std::function<std::string()>& peerLog) {
    ASSERT_EQ(kuv.finish(120s), 0) << kuv.transcript() << kuv.stderrText() << peerLog();
    ASSERT_EQ(kuv.types().back(), "completed") << kuv.transcript();
    EXPECT_EQ(sha256OfFile(root() / dir / "content.bin"), sha256OfFile(files.content));
  }
  // `client` seeding the torrent from root()/seed, bound to `address`.
  ClientOptions seederAt(PeerClient client, const TorrentFiles& files, const char* address) const {
    ClientOptions seed;
    seed.client = client;
    seed.torrent = files.torrent;
    seed.dir = root() / "seed";
    seed.stateDir = root() / clientName(client);
    seed.seed = true;
    seed.address = address;
    return seed;
  }
};

// Local service discovery's multicast group 239.192.152.143, as
// /proc/net/igmp prints it (the address's bytes in host order).
constexpr const char* kLocalDiscoveryGroup = "8F98C0EF";

// Waits until some socket of this network namespace has joined `group`.
bool joinsGroupSoon(const std::string& group) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream memberships("/proc/net/igmp");
    std::stringstream text;
    text << memberships.rdbuf();
    if (text.str().find(group) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Waits until the DHT node has stored the seeder's announce.
bool nodeNamesSeeder(const DhtNode& node, const std::string& infohash, const std::string& seeder) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const std::string& peer : dhtPeersAt(node.address(), node.port(), infohash, 2s)) {
      if (peer == seeder) return true;
    }
    std::this_thread::sleep_for(250ms);
  }
  return false;
}

// A torrent of one file in `root`/seed whose magnet link names no tracker, on a
// network of its own (enterNetworkWithDefaultRoute).
TorrentFiles trackerlessTorrentOnANetwork(const std::filesystem::path& root, size_t size,
                                          uint64_t seed) {
  enterNetworkWithDefaultRoute(kAddresses);
  TorrentRecipe recipe;
  recipe.size = size;
  recipe.seed = seed;
  TorrentFiles files = makeTorrent(root / "seed", root / "t.torrent", recipe);
  if (files.magnet.find("&tr=") != std::string::npos) {
    throw std::runtime_error("the magnet link names a tracker: " + files.magnet);
  }
  return files;
}

// A small DHT on a network of its own: aria2c seeds a torrent without trackers
// and has announced itself to a qbittorrent-nox node, which the kept routing
// table names.
struct DhtSwarm {
  TorrentFiles files;
  std::unique_ptr<DhtNode> node;
  std::unique_ptr<Aria2Peer> seeder;
};

DhtSwarm startDhtSwarm(const std::filesystem::path& root, uint64_t seed) {
  DhtSwarm swarm;
  swarm.files = trackerlessTorrentOnANetwork(root, 2 * 1024 * 1024 + 333, seed);
  swarm.node = std::make_unique<DhtNode>(kDhtNodeAddress, root / "node");
  Aria2Options options = seederOptions(swarm.files.torrent, root / "seed");
  options.address = kSeederAddress;
  options.dhtEntryPoint = swarm.node->endpoint();
  swarm.seeder = std::make_unique<Aria2Peer>(options);
  const std::string peer = std::string(kSeederAddress) + ":" + std::to_string(swarm.seeder->port());
  if (!nodeNamesSeeder(*swarm.node, swarm.files.infohash, peer)) {
    throw std::runtime_error("the DHT node never learnt the seeder: " + swarm.seeder->log() +
                             swarm.node->log());
  }
  return swarm;
}

// A magnet link without a tracker, and no peer named anywhere but in the DHT.
// Two kuv-torrent processes run at once on the same cache folder; both
// complete, and the table they leave behind is whole.
TEST_F(Discovery, MagnetWithoutTrackersCompletesFromASeederOnlyTheDhtNames) {
  const DhtSwarm swarm = startDhtSwarm(root(), 4101);
  const TorrentFiles& files = swarm.files;
  const DhtNode& node = *swarm.node;
  keepTable(dhtTableNaming({{node.address(), node.port()}}));
  KuvTorrent first({"-source", files.magnet, "-dir", (root() / "one").string()}, environment());
  KuvTorrent second({"-source", files.magnet, "-dir", (root() / "two").string()}, environment());
  for (KuvTorrent* kuv : {&first, &second}) {
    ASSERT_EQ(kuv->finish(120s), 0) << kuv->transcript() << kuv->stderrText();
    ASSERT_EQ(kuv->types().back(), "completed") << kuv->transcript();
  }
  EXPECT_EQ(sha256OfFile(root() / "one" / "content.bin"), sha256OfFile(files.content));
  EXPECT_EQ(sha256OfFile(root() / "two" / "content.bin"), sha256OfFile(files.content));

  // Each run kept the table it ended with, whole: it names the node again,
  // and no temporary file of either writer is left beside it.
  const lt::dht::dht_state kept = keptState();
  bool namesNode = false;
  for (const auto& endpoint : kept.nodes) {
    namesNode = namesNode || (endpoint.address().to_string() == node.address() &&
                              endpoint.port() == node.port());
  }
  EXPECT_TRUE(namesNode) << readFile(keptTable()).size() << " bytes";
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(keptTable().parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"routing-table"});
  struct stat st {};
  ASSERT_EQ(::stat(keptTable().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
}

// The DHTs of other implementations: an rtorrent seeder announces itself to a
// transmission node, the one node the kept table names, and kuv-torrent finds
// the seeder through that node alone.
TEST_F(Discovery, MagnetCompletesFromAnRtorrentSeederThroughATransmissionNode) {
  const TorrentFiles files = trackerlessTorrentOnANetwork(root(), 1024 * 1024 + 777, 4121);
  DhtNode node(kTransmissionAddress, root() / "node", DhtNodeClient::Transmission);
  ClientOptions seed = seederAt(PeerClient::Rtorrent, files, kRtorrentAddress);
  seed.dhtNode = node.endpoint();
  ClientPeer seeder(seed);
  const std::string seederPeer =
      std::string(kRtorrentAddress) + ":" + std::to_string(seeder.port());
  ASSERT_TRUE(nodeNamesSeeder(node, files.infohash, seederPeer)) << seeder.log() << node.log();

  keepTable(dhtTableNaming({{node.address(), node.port()}}));
  downloadMagnet(files, "data", [&] { return seeder.log(); });
}

// The table a run keeps names the DHT's other nodes, never a socket of the run
// itself: the engine's nodes (one per address) learn each other, and in the
// next run those are dead entries, which can take the one place a search
// gives each /24 from the live node there. A dead entry read from the file
// (as an older version kept them) is not written back either. A second run
// that has only the kept table to start from completes.
TEST_F(Discovery, TheKeptTableNamesOnlyOtherNodesAndTheNextRunCompletesFromIt) {
  const DhtSwarm swarm = startDhtSwarm(root(), 4111);
  const DhtNode& node = *swarm.node;
  // Nothing listens on the discard port in a namespace of the test's own.
  keepTable(dhtTableNaming({{kTransmissionAddress, 9}, {node.address(), node.port()}}));
  const std::set<std::string> others{
      node.endpoint(), std::string(kSeederAddress) + ":" + std::to_string(swarm.seeder->dhtPort())};

  ASSERT_NO_FATAL_FAILURE(downloadMagnet(swarm.files, "one"));
  const lt::dht::dht_state kept = keptState();
  EXPECT_FALSE(kept.nodes.empty());
  for (const auto& endpoint : kept.nodes) {
    const std::string named =
        endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
    EXPECT_TRUE(others.contains(named)) << named << " is none of the other nodes";
  }

  downloadMagnet(swarm.files, "two");
}

// Local service discovery: a qbittorrent-nox seeder on the same network, no
// tracker, no DHT node and no peer in the link. The two find each other only
// through their multicast announcements, which stay inside this namespace.
TEST_F(Discovery, ASeederOnTheLocalNetworkIsFoundThroughLocalServiceDiscovery) {
  const TorrentFiles files = trackerlessTorrentOnANetwork(root(), 1024 * 1024 + 999, 4131);
  // Each side announces when its torrent starts; kuv-torrent listens first, so
  // that the seeder's first announcement already reaches it (the next one
  // would come minutes later).
  KuvTorrent kuv = startMagnet(files, "data");
  ASSERT_TRUE(joinsGroupSoon(kLocalDiscoveryGroup)) << kuv.transcript() << kuv.stderrText();
  ClientOptions seed = seederAt(PeerClient::Qbittorrent, files, kSeederAddress);
  seed.localDiscovery = true;
  ClientPeer seeder(seed);
  expectCompleted(kuv, files, "data", [&] { return seeder.log(); });
}

// A kept table that cannot be used is passed over: the run finds its peers
// through the tracker as on a first run.
struct UnusableTable {
  const char* label;
  enum class Kind { Garbage, Truncated, TooLarge, Directory, Fifo, Link } kind;
};

void PrintTo(const UnusableTable& c, std::ostream* os) {
  *os << c.label;
}

class UnusableTables : public Discovery, public ::testing::WithParamInterface<UnusableTable> {};

TEST_P(UnusableTables, AreIgnoredWithoutHarm) {
  const std::string valid = dhtTableNaming({{"127.3.0.1", 6881}});
  switch (GetParam().kind) {
    case UnusableTable::Kind::Garbage:
      keepTable("root:x:0:0:root:/root:/bin/bash\n");
      break;
    case UnusableTable::Kind::Truncated:
      keepTable(valid.substr(0, valid.size() - 5));
      break;
    case UnusableTable::Kind::TooLarge:
      keepTable(std::string(torrent::kMaxDhtStateBytes + 1, 'd'));
      break;
    case UnusableTable::Kind::Directory:
      keepTable("");
      std::filesystem::remove(keptTable());
      std::filesystem::create_directory(keptTable());
      break;
    case UnusableTable::Kind::Fifo:
      keepTable("");
      std::filesystem::remove(keptTable());
      ASSERT_EQ(::mkfifo(keptTable().c_str(), 0600), 0);
      break;
    case UnusableTable::Kind::Link:
      // A valid table, but reached through a link: whoever could plant the
      // link could point it at any file.
      writeFile(root() / "elsewhere", valid);
      keepTable("");
      std::filesystem::remove(keptTable());
      std::filesystem::create_symlink(root() / "elsewhere", keptTable());
      break;
  }
  EXPECT_TRUE(keptState().nodes.empty());

  TorrentRecipe recipe;
  recipe.size = 512 * 1024;
  recipe.seed = 4200 + static_cast<uint64_t>(GetParam().kind);
  const TrackedTorrent tracked = makeTrackedTorrent(root() / "seed", root() / "t.torrent", recipe);
  Aria2Peer seeder(seederOptions(tracked.files.torrent, root() / "seed"));
  KuvTorrent kuv({"-source", tracked.files.torrent.string(), "-dir", (root() / "data").string()},
                 environment());
  ASSERT_EQ(kuv.finish(120s), 0) << kuv.transcript() << kuv.stderrText();
  EXPECT_EQ(kuv.types().back(), "completed") << kuv.transcript();
  EXPECT_EQ(kuv.stderrText(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, UnusableTables,
    ::testing::Values(UnusableTable{"Garbage", UnusableTable::Kind::Garbage},
                      UnusableTable{"Truncated", UnusableTable::Kind::Truncated},
                      UnusableTable{"TooLarge", UnusableTable::Kind::TooLarge},
                      UnusableTable{"Directory", UnusableTable::Kind::Directory},
                      UnusableTable{"Fifo", UnusableTable::Kind::Fifo},
                      UnusableTable{"Link", UnusableTable::Kind::Link}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

// The table's format: what is kept is read back, and damaged bytes give an
// empty table rather than a partial one.
TEST(KeptDhtTable, ParsesWhatItKeepsAndNothingElse) {
  const std::string valid = dhtTableNaming({{"127.3.0.1", 6881}, {"127.4.0.1", 51413}});
  const lt::dht::dht_state parsed = torrent::parseDhtState(valid);
  ASSERT_EQ(parsed.nodes.size(), 2U);
  EXPECT_EQ(parsed.nodes[0].address().to_string(), "127.3.0.1");
  EXPECT_EQ(parsed.nodes[1].port(), 51413);
  for (const std::string& damaged :
       {std::string(), std::string("d"), valid.substr(0, valid.size() - 1), std::string("le"),
        std::string("i42e"), std::string("d9:dht statei1ee"), std::string(100000, 'l')}) {
    EXPECT_TRUE(torrent::parseDhtState(damaged).nodes.empty()) << damaged.substr(0, 40);
  }
}

// Only our own sockets leave the table: another node on one of our addresses
// (another program on this host) stays, as do IPv6 nodes that are not ours.
TEST(KeptDhtTable, LeavesOutExactlyOurOwnSockets) {
  const auto at = [](const char* address, int port) {
    return lt::udp::endpoint(lt::make_address(address), static_cast<uint16_t>(port));
  };
  lt::dht::dht_state state;
  state.nodes = {at("10.71.0.1", 40000), at("10.71.0.1", 27883), at("10.72.0.1", 40000),
                 at("10.73.0.1", 41000)};
  state.nodes6 = {at("fd00::1", 40000), at("fd00::2", 40000)};
  const lt::dht::dht_state left = torrent::withoutOwnNodes(
      state, {at("10.71.0.1", 40000), at("10.73.0.1", 41000), at("fd00::1", 40000)});
  EXPECT_EQ(left.nodes, (std::vector{at("10.71.0.1", 27883), at("10.72.0.1", 40000)}));
  EXPECT_EQ(left.nodes6, std::vector{at("fd00::2", 40000)});
}

// Peer exchange: the magnet link names one peer (an aria2c leecher that holds
// none of the data and receives it slowly); the seeder is known to that
// leecher alone, through its tracker. kuv-torrent gets the data only once the
// leecher has named the seeder to it.
TEST_F(Discovery, APeerThatOnlyPeerExchangeNamesIsFoundAndUsed) {
  TorrentRecipe recipe;
  recipe.size = 2 * 1024 * 1024 + 555;
  recipe.seed = 4301;
  const TrackedTorrent tracked = makeTrackedTorrent(root() / "seed", root() / "t.torrent", recipe);
  const TorrentFiles& files = tracked.files;

  Aria2Options seed = seederOptions(files.torrent, root() / "seed");
  seed.address = "127.5.0.1";
  seed.peerExchange = true;
  Aria2Peer seeder(seed);
  Aria2Options relay = leecherOptions(files.torrent, root() / "relay");
  relay.address = "127.6.0.1";
  relay.peerExchange = true;
  // Far too slow to pass on the content within the test's time.
  relay.maxDownloadLimit = 1024;
  Aria2Peer middle(relay);

  // No tracker in the link: the one peer it names is the leecher.
  const std::string magnet =
      "magnet:?xt=urn:btih:" + files.infohash + "&x.pe=127.6.0.1:" + std::to_string(middle.port());
  KuvTorrent kuv({"-source", magnet, "-dir", (root() / "data").string()}, environment());
  ASSERT_EQ(kuv.finish(150s), 0) << kuv.transcript() << middle.log();
  ASSERT_EQ(kuv.types().back(), "completed") << kuv.transcript();
  EXPECT_EQ(sha256OfFile(root() / "data" / "content.bin"), sha256OfFile(files.content));
  EXPECT_LT(bytesMatching(root() / "relay" / "content.bin", files.bytes),
            static_cast<int64_t>(files.size) / 2)
      << "the leecher could not have been the source";
}

}  // namespace
}  // namespace kuv::test
