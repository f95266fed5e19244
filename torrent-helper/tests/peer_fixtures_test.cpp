// The real-peer fixtures on their own, without kuv-torrent: when these fail,
// the end-to-end failures of the helper say nothing about the helper.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "platform/file_descriptor.hpp"
#include "support/sandbox.hpp"
#include "support/torrent_peers.hpp"

namespace kuv::test {
namespace {

class PeerFixtures : public Sandbox {};

TEST_F(PeerFixtures, Aria2LeecherGetsTheContentFromAria2SeederThroughTracker) {
  TorrentRecipe recipe;
  recipe.size = 1024 * 1024 + 123;  // a short last piece
  const TrackedTorrent tracked = makeTrackedTorrent(root() / "seed", root() / "t.torrent", recipe);
  const TorrentFiles& files = tracked.files;
  EXPECT_EQ(infohashOfTorrentFile(files.torrent), files.infohash);
  EXPECT_EQ(files.infohash.size(), 40U);
  EXPECT_EQ(infohashOfTorrentFile(root() / "seed" / "content.bin"), std::nullopt);

  Aria2Peer seeder(seederOptions(files.torrent, root() / "seed"));
  Aria2Peer leecher(leecherOptions(files.torrent, root() / "leech"));
  ASSERT_EQ(leecher.wait(60s), 0) << leecher.log();
  EXPECT_EQ(bytesMatching(root() / "leech" / "content.bin", files.bytes),
            static_cast<int64_t>(files.size));
  EXPECT_EQ(sha256OfFile(root() / "leech" / "content.bin"), sha256OfFile(files.content));
  EXPECT_EQ(bytesMatching(root() / "nothing", files.bytes), 0);
}

// A free port picked for a peer can be taken before the peer binds it. The
// taker then accepts the connections, so only the listener's owner shows
// whether the peer got the port.
TEST_F(PeerFixtures, PeersMoveOnWhenTheirPortIsTaken) {
  const platform::FileDescriptor holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(holder.get(), 16), 0);
  ASSERT_EQ(::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int taken = ntohs(address.sin_port);
  ASSERT_TRUE(acceptsConnections(taken));
  EXPECT_TRUE(listensOn(::getpid(), taken));

  TorrentRecipe recipe;
  recipe.size = 256 * 1024;
  const TrackedTorrent tracked = makeTrackedTorrent(root() / "seed", root() / "t.torrent", recipe);
  EXPECT_THROW(Opentracker({tracked.files.infohash}, taken), std::runtime_error);

  Aria2Options seeding = seederOptions(tracked.files.torrent, root() / "seed");
  seeding.firstPort = taken;
  Aria2Peer seeder(seeding);
  EXPECT_NE(seeder.port(), taken);
  Aria2Peer leecher(leecherOptions(tracked.files.torrent, root() / "leech"));
  ASSERT_EQ(leecher.wait(60s), 0) << leecher.log() << seeder.log();
  EXPECT_EQ(sha256OfFile(root() / "leech" / "content.bin"), sha256OfFile(tracked.files.content));
}

}  // namespace
}  // namespace kuv::test
