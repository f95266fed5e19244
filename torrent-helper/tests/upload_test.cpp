// What kuv-torrent gives to a real aria2c leecher: everything in seed-only
// mode, nothing at all with -no-upload.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/sandbox.hpp"
#include "support/torrent_peers.hpp"

namespace kuv::test {
namespace {

class Upload : public Sandbox {
 protected:
  TrackedTorrent makeTracked(const std::filesystem::path& contentDir, size_t size) {
    TorrentRecipe recipe;
    recipe.size = size;
    return makeTrackedTorrent(contentDir, root() / "t.torrent", recipe);
  }
};

TEST_F(Upload, SeedOnlyServesARealLeecherAndStopsQuietlyOnSigterm) {
  const auto dir = root() / "data";
  const TrackedTorrent tracked = makeTracked(dir, 2 * 1024 * 1024 + 99);
  const TorrentFiles& files = tracked.files;
  const auto size = static_cast<int64_t>(files.size);
  KuvTorrent kuv({"-seed-only", "-source", files.torrent.string(), "-dir", dir.string()});
  ASSERT_TRUE(kuv.until("ready", 60s)) << kuv.transcript() << kuv.stderrText();

  Aria2Peer leecher(leecherOptions(files.torrent, root() / "leech"));
  ASSERT_EQ(leecher.wait(120s), 0) << leecher.log() << kuv.transcript();
  EXPECT_EQ(sha256OfFile(root() / "leech" / "content.bin"), sha256OfFile(files.content));

  // The helper's own count catches up with what the leecher got.
  std::optional<TorrentEvent> line;
  while ((line = kuv.next(60s)) && line->number("uploadedTotal") < size) {
  }
  ASSERT_TRUE(line) << kuv.transcript();
  // Take what is already in the pipe, so that the signal lands between two
  // ticks and any line read afterwards was written after it.
  while (kuv.next(100ms)) {
  }
  const size_t before = kuv.events().size();
  kuv.signal(SIGTERM);
  EXPECT_EQ(kuv.finish(60s), 0) << kuv.transcript();
  EXPECT_EQ(kuv.events().size(), before) << "lines after SIGTERM:\n" << kuv.transcript();

  const auto& events = kuv.events();
  EXPECT_EQ(events[0].type(), "stage");
  EXPECT_EQ(events[1].type(), "ready");
  int seeding = 0;
  for (size_t i = 2; i < events.size(); ++i) {
    const auto& e = events[i];
    const std::string type = e.type();
    ASSERT_TRUE(type == "seeding" || type == "seed-check") << e.raw;
    EXPECT_EQ(e.json.value("stage", ""),
              type == "seeding" ? "Seeding" : "Verifying completed torrent data for seeding")
        << e.raw;
    EXPECT_FALSE(e.has("speed") || e.has("downloadedTotal")) << e.raw;
    EXPECT_EQ(e.number("total"), size) << e.raw;
    if (type == "seeding") ++seeding;
  }
  EXPECT_GE(seeding, 1) << kuv.transcript();
  EXPECT_EQ(events.back().type(), "seeding");
  EXPECT_EQ(events.back().number("downloaded"), size);
}

// Files of process `pid` open right now, by their canonical paths.
std::set<std::filesystem::path> openFiles(pid_t pid) {
  std::set<std::filesystem::path> paths;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec) paths.insert(target);
  }
  return paths;
}

// A folder torrent whose pieces cross file boundaries (one file smaller than
// a piece, one in a subfolder) is served byte for byte, and the files being
// served stay open between blocks rather than being opened for each one.
TEST_F(Upload, SeedOnlyServesAFolderTorrentFromFilesKeptOpen) {
  TorrentRecipe recipe;
  recipe.name = "album";
  recipe.pieceLengthLog2 = 15;  // 32 KiB pieces
  recipe.files = {
      {"a.bin", 100'003}, {"tiny.bin", 5'000}, {"disc 2/b.bin", 300'007}, {"c.bin", 70'001}};
  const auto dir = root() / "data";
  const TrackedTorrent tracked = makeTrackedTorrent(dir, root() / "t.torrent", recipe);
  const TorrentFiles& files = tracked.files;
  KuvTorrent kuv({"-seed-only", "-source", files.torrent.string(), "-dir", dir.string()});
  ASSERT_TRUE(kuv.until("seeding", 60s)) << kuv.transcript() << kuv.stderrText();

  Aria2Peer leecher(leecherOptions(files.torrent, root() / "leech"));
  ASSERT_EQ(leecher.wait(120s), 0) << leecher.log() << kuv.transcript();
  for (const auto& [name, size] : recipe.files) {
    EXPECT_EQ(sha256OfFile(root() / "leech" / "album" / name), sha256OfFile(files.content / name))
        << name;
  }
  const auto open = openFiles(kuv.pid());
  for (const auto& [name, size] : recipe.files) {
    EXPECT_EQ(open.count(std::filesystem::canonical(files.content / name)), 1U)
        << name << " is not held open after serving it";
  }
  kuv.signal(SIGTERM);
  EXPECT_EQ(kuv.finish(60s), 0) << kuv.transcript();
}

// The helper and the leecher each hold one half. The helper takes the other
// half from the leecher and must give nothing back.
TEST_F(Upload, NoUploadGivesARealPeerNothing) {
  const TrackedTorrent tracked = makeTracked(root() / "source", 2 * 1024 * 1024);
  const TorrentFiles& files = tracked.files;
  const size_t half = files.size / 2;  // a piece boundary
  const std::string zeros(half, '\0');
  const auto dir = root() / "data";
  writeFile(dir / "content.bin", files.bytes.substr(0, half) + zeros);
  writeFile(root() / "leech" / "content.bin", zeros + files.bytes.substr(half));
  Aria2Options leecherSetup = leecherOptions(files.torrent, root() / "leech");
  leecherSetup.checkExisting = true;
  Aria2Peer leecher(leecherSetup);

  KuvTorrent kuv({"-no-upload", "-source", files.torrent.string(), "-dir", dir.string()});
  ASSERT_EQ(kuv.finish(180s), 0) << kuv.transcript() << kuv.stderrText() << leecher.log();
  leecher.stop();

  EXPECT_EQ(kuv.types().back(), "completed") << kuv.transcript();
  EXPECT_EQ(sha256OfFile(dir / "content.bin"), sha256OfFile(files.content));
  EXPECT_GE(kuv.events().back().number("downloadedTotal"), static_cast<int64_t>(half));
  EXPECT_EQ(bytesMatching(root() / "leech" / "content.bin", files.bytes),
            static_cast<int64_t>(half));
  for (const auto& e : kuv.events()) {
    EXPECT_FALSE(e.has("uploadedTotal") || e.has("uploadSpeed")) << e.raw;
  }
}

}  // namespace
}  // namespace kuv::test
