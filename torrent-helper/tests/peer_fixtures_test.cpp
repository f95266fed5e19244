// The real-peer fixtures on their own, without kuv-torrent: when these fail,
// the end-to-end failures of the helper say nothing about the helper.
#include <gtest/gtest.h>

#include "support/sandbox.hpp"
#include "support/torrent_peers.hpp"

namespace kuv::test {
namespace {

class PeerFixtures : public Sandbox {};

TEST_F(PeerFixtures, Aria2LeecherGetsTheContentFromAria2SeederThroughTracker) {
  const int trackerPort = freeLoopbackPort();
  TorrentRecipe recipe;
  recipe.size = 1024 * 1024 + 123;  // a short last piece
  recipe.announce = "http://127.0.0.1:" + std::to_string(trackerPort) + "/announce";
  const TorrentFiles files = makeTorrent(root() / "seed", root() / "t.torrent", recipe);
  EXPECT_EQ(infohashOfTorrentFile(files.torrent), files.infohash);
  EXPECT_EQ(files.infohash.size(), 40U);
  EXPECT_EQ(infohashOfTorrentFile(root() / "seed" / "content.bin"), std::nullopt);

  Opentracker tracker({files.infohash}, trackerPort);
  Aria2Peer seeder(seederOptions(files.torrent, root() / "seed"));
  Aria2Peer leecher(leecherOptions(files.torrent, root() / "leech"));
  ASSERT_EQ(leecher.wait(60s), 0) << leecher.log();
  EXPECT_EQ(bytesMatching(root() / "leech" / "content.bin", files.bytes),
            static_cast<int64_t>(files.size));
  EXPECT_EQ(sha256OfFile(root() / "leech" / "content.bin"), sha256OfFile(files.content));
  EXPECT_EQ(bytesMatching(root() / "nothing", files.bytes), 0);
}

}  // namespace
}  // namespace kuv::test
