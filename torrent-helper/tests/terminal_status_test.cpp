// The status line for a person at a terminal: its text, and the real
// kuv-torrent drawing it on a pseudo-terminal while the event stream on
// stdout stays what the parent reads.
#include "torrent-helper/terminal_status.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/sandbox.hpp"
#include "support/torrent_peers.hpp"

namespace kuv::torrent {
namespace {

using State = StatusView::State;

TEST(StatusLine, Units) {
  EXPECT_EQ(formatBytes(0), "0 B");
  EXPECT_EQ(formatBytes(1023), "1023 B");
  EXPECT_EQ(formatBytes(1024), "1.0 KiB");
  EXPECT_EQ(formatBytes(1536 * 1024), "1.5 MiB");
  EXPECT_EQ(formatBytes(1024.0 * 1024 * 1024 - 1), "1.0 GiB");
  EXPECT_EQ(formatDuration(0), "0:00");
  EXPECT_EQ(formatDuration(59), "0:59");
  EXPECT_EQ(formatDuration(754), "12:34");
  EXPECT_EQ(formatDuration(3 * 3600 + 121), "3:02:01");
}

TEST(StatusLine, Text) {
  StatusView downloading;
  downloading.state = State::Downloading;
  downloading.name = "film.mkv";
  downloading.downloaded = 999;
  downloading.total = 1000;
  downloading.down = 3.5 * 1024 * 1024;
  downloading.up = 512;
  downloading.peers = 1;
  downloading.secondsLeft = 75;
  StatusView unknownLeft = downloading;
  unknownLeft.secondsLeft.reset();
  unknownLeft.peers = 4;
  StatusView verifying = downloading;
  verifying.state = State::Verifying;
  StatusView seeding = downloading;
  seeding.state = State::Seeding;
  seeding.uploadedTotal = 5 * 1024 * 1024;
  StatusView hostile = downloading;
  hostile.name = "a\x1b]0;owned\x07z\xff\xc2\x9b";
  StatusView wide = downloading;
  wide.name =
      "\xe5\xbd\xb1\xe7\x89\x87\xe5\xbd\xb1\xe7\x89\x87.mkv";  // four wide characters and ".mkv"

  struct Case {
    StatusView view;
    int columns;
    std::string line;
  };
  const std::vector<Case> cases{
      {StatusView{}, 80, "Searching DHT, PEX, and trackers"},
      {downloading, 80, "film.mkv  99.9%  down 3.5 MiB/s  up 512 B/s  1 peer  1:15 left"},
      {unknownLeft, 80, "film.mkv  99.9%  down 3.5 MiB/s  up 512 B/s  4 peers  -:-- left"},
      {verifying, 80, "film.mkv  verifying 99.9%  1 peer"},
      {seeding, 80, "film.mkv  seeding  up 512 B/s  5.0 MiB sent  1 peer"},
      // Control characters and bytes that are not UTF-8 never reach the terminal.
      {hostile, 80, "a?]0;owned?z??  99.9%  down 3.5 MiB/s  up 512 B/s  1 peer  1:15 left"},
      // Narrow terminals: the name gives way first, then the figures.
      {downloading, 61, "fil...  99.9%  down 3.5 MiB/s  up 512 B/s  1 peer  1:15 left"},
      {wide, 64,
       "\xe5\xbd\xb1\xe7\x89\x87\xe5\xbd\xb1...  99.9%  down 3.5 MiB/s  up 512 B/s  1 peer  1:15 "
       "left"},
      {downloading, 20, "99.9%  down 3.5 MiB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatStatus(c.view, c.columns), c.line) << "columns " << c.columns;
  }
}

}  // namespace
}  // namespace kuv::torrent

namespace kuv::test {
namespace {

class TerminalRun : public Sandbox {};

// The lines drawn on the terminal: each redraw starts with a carriage return
// and ends by erasing the rest of the line.
std::vector<std::string> drawnLines(const std::string& screen) {
  std::vector<std::string> lines;
  size_t at = 0;
  while ((at = screen.find('\r', at)) != std::string::npos) {
    const size_t end = screen.find("\x1b[K", at);
    if (end == std::string::npos) break;
    lines.push_back(screen.substr(at + 1, end - at - 1));
    at = end;
  }
  return lines;
}

std::vector<std::string> eventTypes(const std::string& stdoutText) {
  std::vector<std::string> types;
  std::istringstream in(stdoutText);
  std::string line;
  while (std::getline(in, line)) {
    types.push_back(nlohmann::json::parse(line, nullptr, false).value("type", "?"));
  }
  return types;
}

struct TerminalCase {
  const char* label;
  bool seedOnly;
  const char* shown;  // a word the line must show
};

class TerminalModes : public TerminalRun, public ::testing::WithParamInterface<TerminalCase> {};

TEST_P(TerminalModes, OneLineRedrawnInPlaceAndClearedAtTheEnd) {
  constexpr int kColumns = 72;
  TorrentRecipe recipe;
  recipe.size = 3 * 1024 * 1024 + 77;
  const TrackedTorrent tracked = makeTrackedTorrent(root() / "seed", root() / "t.torrent", recipe);
  const TorrentFiles& files = tracked.files;
  std::optional<Aria2Peer> seeder;
  std::string dir = (root() / "seed").string();
  std::vector<std::string> args{"-seed-only", "-source", files.torrent.string(), "-dir", dir};
  if (!GetParam().seedOnly) {
    seeder.emplace(seederOptions(files.torrent, root() / "seed"));
    dir = (root() / "data").string();
    // A limit that spreads the download over several ticks.
    args = {"-download-limit", "1048576", "-source", files.torrent.string(), "-dir", dir};
  }

  KuvTorrentOnTerminal kuv(args, kColumns);
  if (GetParam().seedOnly) {
    ASSERT_TRUE(kuv.until("seeding", 60s)) << kuv.stdoutText() << kuv.terminalText();
    kuv.signal(SIGTERM);
  }
  ASSERT_EQ(kuv.finish(120s), 0) << kuv.stdoutText() << kuv.terminalText();

  const std::string screen = kuv.terminalText();
  EXPECT_EQ(screen.find('\n'), std::string::npos) << screen;
  ASSERT_TRUE(screen.starts_with("\r")) << screen;
  ASSERT_TRUE(screen.ends_with("\r\x1b[K")) << screen;
  const auto lines = drawnLines(screen);
  ASSERT_GE(lines.size(), 3U) << screen;
  EXPECT_EQ(lines.front(), "Searching DHT, PEX, and trackers");
  EXPECT_EQ(lines.back(), "") << "the last redraw clears the line";
  bool shown = false;
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    EXPECT_LT(lines[i].size(), static_cast<size_t>(kColumns)) << lines[i];
    EXPECT_TRUE(lines[i].starts_with("content.bin  ")) << lines[i];
    shown = shown || lines[i].find(GetParam().shown) != std::string::npos;
  }
  EXPECT_TRUE(shown) << screen;

  // The parent's view is unchanged: the same events in the same order.
  const auto types = eventTypes(kuv.stdoutText());
  ASSERT_GE(types.size(), 3U) << kuv.stdoutText();
  EXPECT_EQ(types[0], "stage");
  EXPECT_EQ(types[1], "ready");
  for (size_t i = 2; i < types.size(); ++i) {
    const bool last = i + 1 == types.size();
    if (GetParam().seedOnly) {
      EXPECT_TRUE(types[i] == "seeding" || types[i] == "seed-check") << kuv.stdoutText();
    } else {
      EXPECT_EQ(types[i], last ? "completed" : "progress") << kuv.stdoutText();
    }
  }
  if (!GetParam().seedOnly) {
    EXPECT_EQ(sha256OfFile(std::filesystem::path(dir) / "content.bin"),
              sha256OfFile(files.content));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, TerminalModes,
                         ::testing::Values(TerminalCase{"Download", false, "%  down "},
                                           TerminalCase{"SeedOnly", true, "  seeding  up "}),
                         [](const auto& testInfo) { return std::string(testInfo.param.label); });

// A parent reads stderr through a pipe: nothing is drawn there.
TEST_F(TerminalRun, NoLineWithoutATerminal) {
  TorrentRecipe recipe;
  recipe.size = 1024 * 1024;
  const TrackedTorrent tracked = makeTrackedTorrent(root() / "seed", root() / "t.torrent", recipe);
  Aria2Peer seeder(seederOptions(tracked.files.torrent, root() / "seed"));
  KuvTorrent kuv({"-source", tracked.files.torrent.string(), "-dir", (root() / "data").string()});
  ASSERT_EQ(kuv.finish(120s), 0) << kuv.transcript();
  EXPECT_EQ(kuv.types().back(), "completed");
  EXPECT_EQ(kuv.stderrText(), "");
}

}  // namespace
}  // namespace kuv::test
