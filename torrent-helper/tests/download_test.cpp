// kuv-torrent downloading from a real aria2c seeder found through a real
// opentracker, for every form of source the parent may hand it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/sandbox.hpp"
#include "support/subprocess.hpp"
#include "support/torrent_peers.hpp"

namespace kuv::test {
namespace {

// sourceFor turns each value into the text given to -source. A new form needs a case there as well
// as a row in the instantiation below, or the run is started with an empty source.
enum class SourceForm { TorrentFile, Magnet, FileUrlWithSpace, SpacesAround, Http, HttpRedirect };

struct DownloadCase {
  const char* label;
  SourceForm form;
};

// GoogleTest finds this by argument-dependent lookup and prints the label; without it a failing
// case would be shown as the raw bytes of the struct.
void PrintTo(const DownloadCase& c, std::ostream* os) {
  *os << c.label;
}

class Download : public Sandbox, public ::testing::WithParamInterface<DownloadCase> {};

std::string udpTracker(int port) {
  return "udp://127.0.0.1:" + std::to_string(port);
}
// The same address as udpTracker gives, with the colons and slashes percent-encoded because it
// goes in as the value of a magnet query parameter. The saved metainfo is later compared with the
// plain form, so the helper has to decode it.
std::string magnetTrackerUdp(int port) {
  return "udp%3A%2F%2F127.0.0.1%3A" + std::to_string(port);
}

// Every branch leads to the same torrent, so one set of checks serves all forms. The spaced copy
// and the server must exist before the run starts, even though most forms use neither.
std::string sourceFor(SourceForm form, const TorrentFiles& files,
                      const std::filesystem::path& spacedCopy, const TorrentHttpServer& http,
                      int trackerPort) {
  switch (form) {
    case SourceForm::TorrentFile:
      return files.torrent.string();
    case SourceForm::Magnet:
      // A second way to the same tracker (it answers UDP on the same port).
      return files.magnet + "&tr=" + magnetTrackerUdp(trackerPort);
    case SourceForm::FileUrlWithSpace: {
      std::string url = "file://" + spacedCopy.string();
      // Only the first space is replaced. The path holds at least two, in "with space" and "my
      // torrent", so the URL carries an encoded space and a raw one. With no space at all, find
      // would give npos and replace would throw.
      url.replace(url.find(' '), 1, "%20");
      return url;
    }
    case SourceForm::SpacesAround:
      // The run can only open this path if it strips spaces, tabs and line ends from both ends
      // while leaving the inside alone.
      return " \n\t" + files.torrent.string() + " \r\n ";
    case SourceForm::Http:
      return http.url("/t.torrent");
    case SourceForm::HttpRedirect:
      return http.url("/moved");
  }
  // Reached only by a value that is none of the enumerators; the switch has no default, so a
  // compiler can still warn about a form that was left out.
  return {};
}

TEST_P(Download, CompletesFromSeederWithTheRightBytesAndEventOrder) {
  TorrentRecipe recipe;
  // 3150049 bytes, an odd number, so the last piece is shorter than the others for any
  // power-of-two piece length above one.
  recipe.size = 3 * 1024 * 1024 + 4321;
  const TrackedTorrent tracked = makeTrackedTorrent(root() / "seed", root() / "t.torrent", recipe);
  const TorrentFiles& files = tracked.files;
  const int trackerPort = tracked.tracker->port();
  const auto spacedCopy = root() / "with space" / "my torrent.torrent";
  writeFile(spacedCopy, files.torrentBytes);
  TorrentHttpServer http(files.torrentBytes, "file://" + files.torrent.string());
  // Declared before the run, like the server and the tracker, so that they outlive it: locals are
  // destroyed in reverse order.
  Aria2Peer seeder(seederOptions(files.torrent, root() / "seed"));

  const auto dir = root() / "data" / "nested";  // missing parents are made
  KuvTorrent kuv({"-source", sourceFor(GetParam().form, files, spacedCopy, http, trackerPort),
                  "-dir", dir.string()});
  // Must be an assertion that stops the test: the checks below read the events and files of a
  // finished run.
  ASSERT_EQ(kuv.finish(120s), 0) << kuv.transcript() << kuv.stderrText() << seeder.log();

  const auto& events = kuv.events();
  // Stage, ready, at least one progress and completed. This also guards the fixed indexes below,
  // among them size() - 2 for the last progress event.
  ASSERT_GE(events.size(), 4U) << kuv.transcript();
  // The first two lines are compared as raw text, so key order, spacing and the absence of further
  // keys are checked along with the values.
  EXPECT_EQ(events[0].raw, R"({"type":"stage","stage":"Searching DHT, PEX, and trackers"})");
  EXPECT_EQ(events[1].raw,
            R"({"type":"ready","name":"content.bin","total":)" + std::to_string(recipe.size) + "}");
  // Covers all events between ready and the last one. With the minimum of four events only index 2
  // is visited.
  for (size_t i = 2; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].type(), "progress") << events[i].raw;
    EXPECT_EQ(events[i].json.value("stage", ""), "Downloading torrent") << events[i].raw;
  }
  const TorrentEvent& last = events.back();
  const TorrentEvent& lastProgress = events[events.size() - 2];
  EXPECT_EQ(last.type(), "completed") << kuv.transcript();
  EXPECT_EQ(last.number("downloaded"), static_cast<int64_t>(recipe.size));
  EXPECT_EQ(last.number("total"), static_cast<int64_t>(recipe.size));
  // Only a lower bound, unlike the two exact figures above, so a run that had to fetch some block
  // twice still passes.
  EXPECT_GE(last.number("downloadedTotal"), static_cast<int64_t>(recipe.size));
  EXPECT_EQ(last.json.value("output", ""), (dir / "content.bin").string());
  EXPECT_FALSE(last.has("stage") || last.has("speed") || last.has("uploadSpeed")) << last.raw;
  // The final event must repeat the figures of the last progress event. A key missing from both
  // counts as equal, since each side becomes null; missing from one only, it fails. The contains()
  // test is needed because operator[] on a const JSON object must not be given an absent key.
  for (const char* key :
       {"name", "downloaded", "total", "downloadedTotal", "uploadedTotal", "peers", "seeds"}) {
    EXPECT_EQ(last.json.contains(key) ? last.json[key] : nlohmann::json(),
              lastProgress.json.contains(key) ? lastProgress.json[key] : nlohmann::json())
        << key << "\n"
        << kuv.transcript();
  }

  EXPECT_EQ(sha256OfFile(dir / "content.bin"), sha256OfFile(files.content));
  EXPECT_EQ(infohashOfTorrentFile(dir / ".kuv-meta.torrent"), files.infohash);
  // A magnet link's trackers are one tier; a .torrent keeps its own tiers.
  using Tiers = std::vector<std::vector<std::string>>;
  const Tiers tiers = GetParam().form == SourceForm::Magnet
                          ? Tiers{{tracked.tracker->announceUrl(), udpTracker(trackerPort)}}
                          : Tiers{{tracked.tracker->announceUrl()}};
  EXPECT_EQ(trackerTiersOfTorrentFile(dir / ".kuv-meta.torrent"), tiers);
  EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
  // The other forms never name the server's address in their source, so there is no request whose
  // agent could be checked.
  if (GetParam().form == SourceForm::Http || GetParam().form == SourceForm::HttpRedirect) {
    EXPECT_EQ(http.lastUserAgent(), "KUV/2.0 Torrent");
  }
}

// The labels become part of the test names, so they must be unique and made of letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(
    Sources, Download,
    ::testing::Values(DownloadCase{"TorrentFile", SourceForm::TorrentFile},
                      DownloadCase{"MagnetWithTracker", SourceForm::Magnet},
                      DownloadCase{"FileUrlWithPercentSpace", SourceForm::FileUrlWithSpace},
                      DownloadCase{"PathWithSpacesAround", SourceForm::SpacesAround},
                      DownloadCase{"HttpUrl", SourceForm::Http},
                      DownloadCase{"HttpPermanentRedirect", SourceForm::HttpRedirect}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

class LocalRun : public Sandbox {};

// A folder torrent: blocks and piece hashes cross file boundaries, one file
// lies in a sub-folder, and every file must arrive whole and byte for byte.
TEST_F(LocalRun, FolderTorrentArrivesFileByFile) {
  TorrentRecipe recipe;
  recipe.name = "album";
  recipe.pieceLengthLog2 = 15;  // 32 KiB pieces of two 16 KiB blocks
  // Laid end to end in this order, the 282025 bytes make nine pieces. The first holds all of a.bin
  // and 32668 bytes of b.bin; the last holds the final 3496 bytes of "disc 2/c.bin", then d.bin
  // and e.bin whole. So one piece can touch two or three files, and a single block can too.
  recipe.files = {{"a.bin", 100},
                  {"b.bin", 200'003},
                  {"disc 2/c.bin", 65'537},
                  {"d.bin", 16'384},
                  {"e.bin", 1}};
  const TrackedTorrent tracked = makeTrackedTorrent(root() / "seed", root() / "t.torrent", recipe);
  const TorrentFiles& files = tracked.files;
  Aria2Peer seeder(seederOptions(files.torrent, root() / "seed"));

  const auto dir = root() / "data";
  KuvTorrent kuv({"-source", files.torrent.string(), "-dir", dir.string()});
  ASSERT_EQ(kuv.finish(120s), 0) << kuv.transcript() << kuv.stderrText() << seeder.log();
  EXPECT_EQ(kuv.events().back().type(), "completed") << kuv.transcript();
  EXPECT_EQ(kuv.events().back().number("downloaded"), static_cast<int64_t>(files.size));
  for (const auto& [path, size] : recipe.files) {
    SCOPED_TRACE(path);
    const auto got = dir / "album" / path;
    // Stops here if the file is absent, because file_size would throw and hide which path was at
    // fault.
    ASSERT_TRUE(std::filesystem::is_regular_file(got));
    EXPECT_EQ(std::filesystem::file_size(got), size);
    EXPECT_EQ(sha256OfFile(got), sha256OfFile(files.content / path));
  }
}

// Data already on disk: the engine's check of it is reported as progress,
// then the run completes without any peer.
TEST_F(LocalRun, DataAlreadyCompleteOnDiskCompletes) {
  TorrentRecipe recipe;
  recipe.announce = "http://127.0.0.1:9/announce";  // nobody listens there
  // The content is created directly in the folder the run downloads into, so nothing is left to
  // fetch.
  const TorrentFiles files = makeTorrent(root() / "data", root() / "t.torrent", recipe);

  // The options are spelled with two dashes here and with one in the other tests; both spellings
  // have to work.
  KuvTorrent kuv({"--source", files.torrent.string(), "--dir", (root() / "data").string()});
  ASSERT_EQ(kuv.finish(60s), 0) << kuv.transcript() << kuv.stderrText();
  const auto types = kuv.types();
  ASSERT_GE(types.size(), 4U) << kuv.transcript();
  EXPECT_EQ(types.front(), "stage");
  EXPECT_EQ(types[1], "ready");
  // The range leaves out stage, ready and completed, hence size minus 3. With six events, all
  // three in the middle must be progress.
  EXPECT_EQ(std::count(types.begin() + 2, types.end() - 1, "progress"),
            static_cast<std::ptrdiff_t>(types.size()) - 3)
      << kuv.transcript();
  EXPECT_EQ(types.back(), "completed");
  EXPECT_EQ(kuv.events().back().number("downloaded"), static_cast<int64_t>(recipe.size));
  EXPECT_EQ(sha256OfFile(root() / "data" / "content.bin"), sha256OfFile(files.content));
}

// The saved metainfo is an ordinary file of the user's: its mode is 0666 less
// the umask the parent started the helper with, as a shell's umask sets it.
TEST_F(LocalRun, SavedMetainfoTakesTheParentsUmask) {
  TorrentRecipe recipe;
  recipe.announce = "http://127.0.0.1:9/announce";  // nobody listens there
  const TorrentFiles files = makeTorrent(root() / "data", root() / "t.torrent", recipe);
  const auto meta = root() / "data" / ".kuv-meta.torrent";
  struct Row {
    const char* umask;
    unsigned mode;
  };
  // Each mode is 0666 & ~umask, for example 0666 & ~027 = 0640. All rows use one folder, so from
  // the second on a metainfo file with another mode is already there. Merely opening and
  // truncating it would keep the old mode; the new one must take effect, whether wider or
  // narrower.
  for (const Row row : {Row{"027", 0640}, Row{"022", 0644}, Row{"077", 0600}, Row{"002", 0664}}) {
    SCOPED_TRACE(row.umask);
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c",
                    std::string("umask ") + row.umask + " && exec \"$0\" \"$@\"",
                    binaryPath("kuv-torrent").string(),
                    "-source",
                    files.torrent.string(),
                    "-dir",
                    (root() / "data").string()};
    const Completed run = runToExit(options, 60s);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    ASSERT_NE(run.out.find(R"("type":"completed")"), std::string::npos) << run.out;
    struct stat st {};
    ASSERT_EQ(::stat(meta.c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
    // clear too.
    EXPECT_EQ(st.st_mode & 07777, row.mode);
    EXPECT_EQ(infohashOfTorrentFile(meta), files.infohash);
    EXPECT_EQ(leftovers(root() / "data"), std::vector<std::string>{});
  }
}

// A magnet that nobody serves keeps the helper in the metadata wait; a stop
// signal there ends it with status 0 and no further line.
TEST_F(LocalRun, StopSignalDuringMetadataWaitExitsQuietly) {
  for (const int sig : {SIGTERM, SIGINT}) {
    KuvTorrent kuv({"-source", "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567",
                    "-dir", (root() / "wait").string()});
    // The signal is sent only after the first line has come, so it meets a helper that is already
    // running and not one still starting up.
    ASSERT_TRUE(kuv.until("stage", 30s)) << kuv.stderrText();
    kuv.signal(sig);
    EXPECT_EQ(kuv.finish(30s), 0) << sig;
    // A "ready" would need metadata, and a stop must not be reported as an error, so the one stage
    // line is all there may be.
    EXPECT_EQ(kuv.types(), std::vector<std::string>{"stage"}) << sig << kuv.transcript();
  }
}

// A run stopped after its HTTP fetch succeeded still removes the fetched file,
// and keeps the saved metainfo.
TEST_F(LocalRun, HttpSourceStoppedWhileDownloadingLeavesNoTemporaryFile) {
  TorrentRecipe recipe;
  recipe.announce = "http://127.0.0.1:9/announce";  // no peer will come
  const TorrentFiles files = makeTorrent(root() / "seed", root() / "t.torrent", recipe);
  TorrentHttpServer http(files.torrentBytes, "file:///nowhere");
  const auto dir = root() / "data";
  KuvTorrent kuv({"-source", http.url("/t.torrent"), "-dir", dir.string()});
  // The first progress event shows that the fetch is over and the torrent was accepted; a signal
  // sent earlier could hit the fetch itself.
  ASSERT_TRUE(kuv.until("progress", 30s)) << kuv.transcript() << kuv.stderrText();
  kuv.signal(SIGTERM);
  EXPECT_EQ(kuv.finish(30s), 0) << kuv.transcript();
  // The stop adds neither "completed" nor "error" after the last progress line.
  EXPECT_EQ(kuv.types().back(), "progress") << kuv.transcript();
  EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
  EXPECT_EQ(infohashOfTorrentFile(dir / ".kuv-meta.torrent"), files.infohash);
}

}  // namespace
}  // namespace kuv::test
