// kuv-torrent against independent BitTorrent implementations: it downloads a
// torrent that the client seeds, then seeds it (-seed-only) to the same
// client as a leecher, byte for byte in both directions.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/sandbox.hpp"
#include "support/torrent_peers.hpp"

namespace kuv::test {
namespace {

struct InteropCase {
  PeerClient client;
  const char* address;  // the client's own
};

// gtest finds this through argument-dependent lookup, so it has to stay in the namespace of
// InteropCase; otherwise failures print the struct's raw bytes.
void PrintTo(const InteropCase& c, std::ostream* os) {
  *os << clientName(c.client);
}

class Interop : public Sandbox, public ::testing::WithParamInterface<InteropCase> {
 protected:
  // Keeps the client's state beside its content folder, not inside it: "seed" gives root()/seed
  // and root()/seed-state.
  ClientOptions clientOptions(const TorrentFiles& files, const std::string& dir, bool seed) const {
    ClientOptions options;
    options.client = GetParam().client;
    options.torrent = files.torrent;
    options.dir = root() / dir;
    options.stateDir = root() / (dir + "-state");
    options.seed = seed;
    options.address = GetParam().address;
    return options;
  }
};

TEST_P(Interop, DownloadsFromItAndSeedsToIt) {
  TorrentRecipe recipe;
  recipe.size = 2 * 1024 * 1024 + 4099;  // a short last piece
  const TrackedTorrent tracked = makeTrackedTorrent(root() / "seed", root() / "t.torrent", recipe);
  const TorrentFiles& files = tracked.files;
  const std::string expected = sha256OfFile(files.content);

  {
    // The inner scope ends both processes' objects before the second half, so this seeder cannot
    // feed the leecher later on.
    ClientPeer seeder(clientOptions(files, "seed", /*seed=*/true));
    const auto dir = root() / "from-client";
    KuvTorrent kuv({"-source", files.torrent.string(), "-dir", dir.string()});
    ASSERT_EQ(kuv.finish(180s), 0) << kuv.transcript() << seeder.log();
    EXPECT_EQ(kuv.types().back(), "completed") << kuv.transcript();
    EXPECT_EQ(sha256OfFile(dir / files.name), expected);
  }

  // Serves the original content folder, not the copy just downloaded, so the second half does not
  // depend on that copy.
  KuvTorrent kuv(
      {"-seed-only", "-source", files.torrent.string(), "-dir", (root() / "seed").string()});
  ASSERT_TRUE(kuv.until("ready", 60s)) << kuv.transcript();
  ClientPeer leecher(clientOptions(files, "to-client", /*seed=*/false));
  const auto received = root() / "to-client" / files.name;
  const auto deadline = std::chrono::steady_clock::now() + 180s;
  // Compares content with the expected bytes, as the file's size alone would not show that the
  // data has arrived. A file that does not exist yet counts as 0.
  while (bytesMatching(received, files.bytes) < static_cast<int64_t>(files.size) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
  }
  // The loop may also have ended at the deadline, so the count is checked again.
  ASSERT_EQ(bytesMatching(received, files.bytes), static_cast<int64_t>(files.size))
      << leecher.log() << kuv.transcript();
  EXPECT_EQ(sha256OfFile(received), expected);
  // Every byte came from kuv-torrent, the only seeder: its own count shows it.
  std::optional<TorrentEvent> line;
  // Stops at the first event whose total covers the file, or when next() yields nothing. In that
  // case line is empty and the check below fails.
  while ((line = kuv.next(60s)) &&
         line->number("uploadedTotal") < static_cast<int64_t>(files.size)) {
  }
  EXPECT_TRUE(line) << kuv.transcript();
}

INSTANTIATE_TEST_SUITE_P(Clients, Interop,
                         ::testing::Values(InteropCase{PeerClient::Aria2, "127.0.0.2"},
                                           InteropCase{PeerClient::Rtorrent, "127.0.0.3"},
                                           InteropCase{PeerClient::Qbittorrent, "127.0.0.4"},
                                           InteropCase{PeerClient::Ctorrent, "127.0.0.5"}),
                         [](const auto& testInfo) {
                           // gtest allows no dashes in test names, so they are removed; the
                           // results must still differ from each other.
                           std::string name = clientName(testInfo.param.client);
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
}  // namespace kuv::test
