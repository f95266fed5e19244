// The helper's own disk back-end (block writes and piece hashing on files it
// keeps open) against what a real swarm and a real disk bring: a peer that
// sends a corrupted piece, data on disk at the start that is short or only
// partly there, and a folder torrent whose pieces cross file boundaries with
// one file already in place. The content must always end up byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/sandbox.hpp"
#include "support/torrent_peers.hpp"

namespace kuv::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class DiskBackend : public Sandbox {
 protected:
  static void writeBytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
};

// The only seeder at first serves one corrupted block. It reaches the disk,
// the piece that holds it fails its check (the engine may then ban the liar,
// its only source so far) and the run does not complete; once an honest
// seeder on another address joins, that piece is fetched again and the file
// is exact.
TEST_F(DiskBackend, ACorruptedPieceIsFetchedAgainFromAnHonestPeer) {
  TorrentRecipe recipe;
  recipe.size = 2 * 1024 * 1024;
  const TrackedTorrent tracked = makeTrackedTorrent(root() / "seed", root() / "t.torrent", recipe);
  const TorrentFiles& files = tracked.files;
  std::string corrupted = files.bytes;
  const std::size_t badAt = 3 * 65536 + 1000;
  for (std::size_t i = 0; i < 16; ++i) {
    corrupted[badAt + i] = static_cast<char>(~corrupted[badAt + i]);
  }
  writeBytes(root() / "liar" / files.name, corrupted);

  Aria2Options liarOptions = seederOptions(files.torrent, root() / "liar");
  liarOptions.address = "127.0.0.2";
  Aria2Peer liar(liarOptions);
  const auto data = root() / "data";
  KuvTorrent kuv({"-source", files.torrent.string(), "-dir", data.string()});

  const auto output = data / files.name;
  const auto badBytesOnDisk = [&] {
    std::ifstream in(output, std::ios::binary);
    std::string block(16, '\0');
    in.seekg(static_cast<std::streamoff>(badAt));
    return in.read(block.data(), 16) && block == corrupted.substr(badAt, 16);
  };
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!badBytesOnDisk() && std::chrono::steady_clock::now() < deadline) {
    (void)kuv.next(1s);  // keeps the event pipe drained
  }
  ASSERT_TRUE(badBytesOnDisk()) << kuv.transcript() << liar.log();
  for (const auto& event : kuv.events()) {
    ASSERT_NE(event.type(), "completed") << "completed with a piece that fails its check";
  }

  Aria2Options honestOptions = seederOptions(files.torrent, root() / "seed");
  honestOptions.address = "127.0.0.3";
  Aria2Peer honest(honestOptions);
  ASSERT_EQ(kuv.finish(120s), 0) << kuv.transcript() << honest.log();
  EXPECT_EQ(kuv.events().back().type(), "completed");
  EXPECT_EQ(sha256OfFile(output), sha256OfFile(files.content));
}

// The first half of the file is on disk, cut short: the run checks it, keeps
// what is right and fetches only the rest.
TEST_F(DiskBackend, AShortFileAtTheStartIsCheckedAndCompleted) {
  TorrentRecipe recipe;
  recipe.size = 3 * 1024 * 1024;
  const TrackedTorrent tracked = makeTrackedTorrent(root() / "seed", root() / "t.torrent", recipe);
  const TorrentFiles& files = tracked.files;
  const auto data = root() / "data";
  writeBytes(data / files.name, files.bytes.substr(0, recipe.size / 2));
  Aria2Peer seeder(seederOptions(files.torrent, root() / "seed"));

  KuvTorrent kuv({"-source", files.torrent.string(), "-dir", data.string()});
  ASSERT_EQ(kuv.finish(120s), 0) << kuv.transcript() << seeder.log();
  EXPECT_EQ(sha256OfFile(data / files.name), sha256OfFile(files.content));
  const auto& done = kuv.events().back();
  ASSERT_EQ(done.type(), "completed") << kuv.transcript();
  // What was already right is not fetched again (a piece or two of slack
  // for requests in flight).
  EXPECT_LE(done.number("downloadedTotal"), static_cast<int64_t>(recipe.size / 2 + 2 * 65536))
      << done.raw;
}

// Pieces cross the boundaries of the files; the middle file is already there.
TEST_F(DiskBackend, AFolderTorrentWithOneFileInPlaceEndsExact) {
  TorrentRecipe recipe;
  recipe.name = "album";
  recipe.pieceLengthLog2 = 15;  // 32 KiB pieces
  recipe.files = {{"a.bin", 100'003}, {"disc 2/b.bin", 300'007}, {"c.bin", 70'001}};
  const TrackedTorrent tracked = makeTrackedTorrent(root() / "seed", root() / "t.torrent", recipe);
  const TorrentFiles& files = tracked.files;
  const auto data = root() / "data";
  fs::create_directories(data / "album" / "disc 2");
  fs::copy_file(files.content / "disc 2" / "b.bin", data / "album" / "disc 2" / "b.bin");
  Aria2Peer seeder(seederOptions(files.torrent, root() / "seed"));

  KuvTorrent kuv({"-source", files.torrent.string(), "-dir", data.string()});
  ASSERT_EQ(kuv.finish(120s), 0) << kuv.transcript() << seeder.log();
  for (const char* file : {"a.bin", "disc 2/b.bin", "c.bin"}) {
    EXPECT_EQ(sha256OfFile(data / "album" / file), sha256OfFile(files.content / file)) << file;
  }
  const auto& done = kuv.events().back();
  ASSERT_EQ(done.type(), "completed") << kuv.transcript();
  // b.bin's pieces are not fetched again, only the two it shares with its neighbours.
  EXPECT_LE(done.number("downloadedTotal"), 100'003 + 70'001 + 4 * 32768) << done.raw;
}

}  // namespace
}  // namespace kuv::test
