// The status line for a person at a terminal: its text, and the real
// kuv-torrent drawing it on a pseudo-terminal while the event stream on
// stdout stays what the parent reads.
#include "torrent-helper/terminal_status.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <iterator>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/file_storage.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/sandbox.hpp"
#include "support/torrent_peers.hpp"
#include "torrent-helper/terminal_sentences.hpp"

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

TEST(StatusLine, BytesOfTotal) {
  EXPECT_EQ(formatBytesOf(999, 1000), "999/1000 B");
  EXPECT_EQ(formatBytesOf(9017754, 64 * 1024 * 1024), "8.6/64.0 MiB");
  EXPECT_EQ(formatBytesOf(0, 64 * 1024 * 1024), "0.0/64.0 MiB");
  // Never the whole before the whole is there.
  EXPECT_EQ(formatBytesOf(64 * 1024 * 1024 - 1, 64 * 1024 * 1024), "63.9/64.0 MiB");
  EXPECT_EQ(formatBytesOf(3 * 1024 * 1024, 3LL * 1024 * 1024 * 1024), "0.0/3.0 GiB");
}

TEST(StatusLine, Text) {
  StatusView downloading;
  downloading.state = State::Downloading;
  downloading.name = "film.mkv";
  downloading.downloaded = 9017754;
  downloading.total = 64 * 1024 * 1024;
  downloading.down = 3.5 * 1024 * 1024;
  downloading.up = 512;
  downloading.peers = 1;
  downloading.secondsLeft = 75;
  StatusView unknownLeft = downloading;
  unknownLeft.secondsLeft.reset();
  unknownLeft.peers = 4;
  StatusView longName = downloading;
  longName.name = "A.Very.Long.Film.Name.2026.1080p.mkv";
  StatusView verifying = downloading;
  verifying.state = State::Verifying;
  StatusView seeding = downloading;
  seeding.state = State::Seeding;
  seeding.uploadedTotal = 5 * 1024 * 1024;
  StatusView hostile = downloading;
  hostile.name = "a\x1b]0;owned\x07z\xff\xc2\x9b";
  StatusView noPeer = downloading;
  noPeer.peers = 0;
  StatusView fetching;
  fetching.state = State::Fetching;
  fetching.server = "example.test";
  StatusView wide = downloading;
  wide.name =
      "\xe5\xbd\xb1\xe7\x89\x87\xe5\xbd\xb1\xe7\x89\x87.mkv";  // four wide characters and ".mkv"

  struct Case {
    StatusView view;
    int columns;
    std::string line;
  };
  const std::string figures = "13.4%  8.6/64.0 MiB  down 3.5 MiB/s  up 512 B/s  1 peer  1:15 left";
  const std::vector<Case> cases{
      // What the run is doing before there is anything to count.
      {fetching, 80, "fetching the torrent file from example.test"},
      {fetching, 30, "fetching the torrent file"},
      {fetching, 12, "fetching"},
      {StatusView{}, 80, "looking for peers (DHT, PEX, trackers)"},
      {StatusView{}, 20, "looking for peers"},
      {StatusView{}, 12, "searching"},
      {noPeer, 80, "film.mkv  13.4%  8.6/64.0 MiB  looking for peers"},
      {noPeer, 30, "13.4% looking for peers"},
      {downloading, 80, "film.mkv  " + figures},
      {unknownLeft, 80,
       "film.mkv  13.4%  8.6/64.0 MiB  down 3.5 MiB/s  up 512 B/s  4 peers  -:-- left"},
      {verifying, 80, "film.mkv  verifying 13.4%  1 peer"},
      {verifying, 20, "verifying 13.4%"},
      {seeding, 80, "film.mkv  seeding  up 512 B/s  5.0 MiB sent  1 peer"},
      {seeding, 40, "seeding  up 512 B/s  5.0 MiB sent"},
      // Control characters and bytes that are not UTF-8 never reach the terminal.
      {hostile, 100, "a\\x1b]0;owned\\az\\xff\\u009b  " + figures},
      // Narrow terminals: the name is shortened, then left out; then the
      // peers, the upload rate and the wide spacing give way; a figure is
      // left out whole, never cut.
      {longName, 80, "A.Very.L...  " + figures},
      {wide, 80, "\xe5\xbd\xb1\xe7\x89\x87\xe5\xbd\xb1\xe7\x89\x87...  " + figures},
      {longName, 72, figures},
      {downloading, 61, "13.4%  8.6/64.0 MiB  down 3.5 MiB/s  up 512 B/s  1:15 left"},
      {downloading, 45, "13.4%  8.6/64.0 MiB  3.5 MiB/s  1:15 left"},
      {downloading, 40, "13.4% 8.6/64.0 MiB 3.5 MiB/s 1:15 left"},
      {downloading, 30, "13.4% 3.5 MiB/s 1:15 left"},
      {downloading, 12, "13.4%"},
      {downloading, 4, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatStatus(c.view, c.columns), c.line) << "columns " << c.columns;
  }
}

// Sources as a person recognises them, never able to drive the terminal.
TEST(StatusLine, SourcesInSentences) {
  EXPECT_EQ(describeSource(" magnet:?xt=urn:btih:0123abcd&dn=film&tr=http://t/a \n"),
            "the magnet link 'magnet:?xt=urn:btih:0123abcd'");
  EXPECT_EQ(describeSource("HTTPS://example.test/t.torrent"),
            "the .torrent file at 'HTTPS://example.test/t.torrent'");
  EXPECT_EQ(describeSource("dl/a\x1b[2Jb.torrent"), "the torrent file 'dl/a\\x1b[2Jb.torrent'");
  EXPECT_EQ(
      sourceFailureSentence("x.torrent", SourceStep::Adding, "No such file or directory", false),
      "cannot use the torrent file 'x.torrent': No such file or directory");
}

// The rate shown is the pace of the last few seconds: bursts and empty ticks
// of a seeder that sends in spurts read as its steady rate.
TEST(StatusLine, MovingRate) {
  using namespace std::chrono;
  constexpr std::int64_t kMiB = 1024 * 1024;
  const steady_clock::time_point t0{};
  struct Reading {
    milliseconds at;
    std::int64_t counter;
  };
  struct Case {
    const char* label;
    std::vector<Reading> readings;
    std::optional<double> rate;
  };
  const std::vector<Case> cases{
      {"one reading", {{0ms, 0}}, std::nullopt},
      {"too close together", {{0ms, 0}, {100ms, kMiB}}, std::nullopt},
      {"bursts and empty ticks",
       {{0ms, 0}, {500ms, 4 * kMiB}, {1000ms, 4 * kMiB}, {1500ms, 4 * kMiB}, {2000ms, 8 * kMiB}},
       4.0 * kMiB},
      // Only the last five seconds count: 1 MiB/s for ten seconds, then a stall.
      {"window slides",
       {{0s, 0},
        {1s, 1 * kMiB},
        {2s, 2 * kMiB},
        {3s, 3 * kMiB},
        {4s, 4 * kMiB},
        {5s, 5 * kMiB},
        {6s, 6 * kMiB},
        {7s, 7 * kMiB},
        {8s, 8 * kMiB},
        {9s, 9 * kMiB},
        {10s, 10 * kMiB},
        {11s, 10 * kMiB},
        {12s, 10 * kMiB}},
       0.6 * kMiB},
      {"stalled for a whole window",
       {{0s, 0}, {5s, 5 * kMiB}, {6s, 5 * kMiB}, {10s, 5 * kMiB}, {11s, 5 * kMiB}},
       0.0},
      {"a counter that went back", {{0s, 5 * kMiB}, {1s, 4 * kMiB}}, 0.0},
      // The seconds before the first byte (finding and dialling a peer) are not
      // the pace; a stall later on is.
      {"waiting for the first byte",
       {{0s, 0}, {1s, 0}, {2s, 0}, {2500ms, 2 * kMiB}, {3s, 4 * kMiB}},
       4.0 * kMiB},
      {"a stall after the first byte",
       {{0s, 0}, {1s, kMiB}, {2s, kMiB}, {3s, kMiB}, {4s, 5 * kMiB}},
       1.25 * kMiB},
  };
  for (const Case& c : cases) {
    MovingRate rate(5s);
    for (const Reading& r : c.readings) rate.add(t0 + r.at, r.counter);
    const auto got = rate.perSecond();
    ASSERT_EQ(got.has_value(), c.rate.has_value()) << c.label;
    if (got) {
      EXPECT_NEAR(*got, *c.rate, 1.0) << c.label;
    }
  }
}

// What the line and the closing sentence say while the engine checks the data
// on disk: "verifying" with the share checked, not a download at 0.0%; after
// a seed-only check that found pieces missing, "incomplete", not "verifying".
TEST(StatusLine, WhileTheEngineChecks) {
  struct Step {
    std::optional<double> checking;
    const char* type;
    std::int64_t downloaded;
  };
  struct Case {
    const char* label;
    std::vector<Step> steps;
    std::string line;     // the last line drawn
    std::string stopped;  // what Ctrl-C then says
  };
  constexpr std::int64_t kTotal = 4 * 1024 * 1024;
  const std::vector<Case> cases{
      {"resumed download being checked",
       {{0.25, "progress", 0}, {0.5, "progress", 0}},
       "film.mkv  verifying 50.0%  0 peers",
       "stopped checking 'film.mkv' at 50.0%; the same command resumes it"},
      {"resumed download after its check",
       {{0.5, "progress", 0}, {std::nullopt, "progress", kTotal / 2}},
       "film.mkv  50.0%  2.0/4.0 MiB  looking for peers",
       "stopped downloading 'film.mkv' at 50.0% (2.0/4.0 MiB); the same command resumes it"},
      {"seed-only being checked",
       {{0.1, "seed-check", 0}, {0.75, "seed-check", kTotal / 4}},
       "film.mkv  verifying 75.0%  0 peers",
       "stopped checking 'film.mkv' at 75.0%, before it was seeded"},
      {"seed-only checked with pieces missing",
       {{0.5, "seed-check", 0}, {std::nullopt, "seed-check", kTotal / 4}},
       "film.mkv  incomplete 25.0%  up 0 B/s  0 B sent  0 peers",
       "stopped seeding 'film.mkv' after sending 0 B"},
  };
  for (const Case& c : cases) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    std::string screen;
    {
      TerminalStatus status(ends[1], false);
      Event ready;
      ready.type = "ready";
      ready.name = "film.mkv";
      ready.total = kTotal;
      status.seen(ready);
      for (const Step& step : c.steps) {
        // Past the redraw interval, so that every step is drawn.
        std::this_thread::sleep_for(std::chrono::milliseconds(470));
        Event event;
        event.type = step.type;
        event.name = "film.mkv";
        event.total = kTotal;
        event.downloaded = step.downloaded;
        status.checking(step.checking);
        status.seen(event);
      }
      status.stopped("film.torrent");
      ::close(ends[1]);
      char buffer[4096];
      for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
        screen.append(buffer, static_cast<size_t>(n));
      }
      ::close(ends[0]);
    }
    const std::string stopLine = "\r\x1b[Kkuv-torrent: " + c.stopped + "\n";
    ASSERT_TRUE(screen.ends_with(stopLine)) << c.label << ": " << ::testing::PrintToString(screen);
    screen.resize(screen.size() - stopLine.size());
    const auto start = screen.rfind('\r');
    ASSERT_NE(start, std::string::npos) << c.label;
    EXPECT_EQ(screen.substr(start + 1), c.line + "\x1b[K") << c.label;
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
  bool overHttp;      // the .torrent file comes from a local web server
  const char* shown;  // a word the line must show
  // The lines drawn before the name is known; SERVER stands for the web
  // server's host.
  std::vector<std::string> first;
};

class TerminalModes : public TerminalRun, public ::testing::WithParamInterface<TerminalCase> {};

TEST_P(TerminalModes, OneLineRedrawnInPlaceAndClearedAtTheEnd) {
  constexpr int kColumns = 100;
  TorrentRecipe recipe;
  recipe.size = 3 * 1024 * 1024 + 77;
  // Content of its own: runs sharing a torrent find each other through local
  // discovery, and a seeder that a neighbouring download leeches from no
  // longer stops "after sending 0 B".
  recipe.seed = GetParam().seedOnly ? 3001 : GetParam().overHttp ? 3003 : 3002;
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
  std::optional<TorrentHttpServer> http;
  if (GetParam().overHttp) {
    http.emplace(files.torrentBytes, "file://" + files.torrent.string());
    args[3] = http->url("/t.torrent");
  }

  KuvTorrentOnTerminal kuv(args, kColumns);
  if (GetParam().seedOnly) {
    ASSERT_TRUE(kuv.until("seeding", 60s)) << kuv.stdoutText() << kuv.terminalText();
    kuv.signal(SIGTERM);
  }
  ASSERT_EQ(kuv.finish(120s), 0) << kuv.stdoutText() << kuv.terminalText();

  std::string screen = kuv.terminalText();
  // Stopped by a signal, the last thing on the terminal says so; completed
  // with the events going elsewhere, it says what was saved where.
  const std::string lastLine =
      GetParam().seedOnly
          ? "kuv-torrent: stopped seeding 'content.bin' after sending 0 B\r\n"
          : "kuv-torrent: saved 'content.bin' (3.0 MiB) to '" + dir + "/content.bin'\r\n";
  ASSERT_TRUE(screen.ends_with(lastLine)) << ::testing::PrintToString(screen);
  screen.resize(screen.size() - lastLine.size());
  EXPECT_EQ(screen.find('\n'), std::string::npos) << screen;
  ASSERT_TRUE(screen.starts_with("\r")) << screen;
  ASSERT_TRUE(screen.ends_with("\r\x1b[K")) << screen;
  const auto lines = drawnLines(screen);
  ASSERT_GE(lines.size(), 3U) << screen;
  const std::vector<std::string>& first = GetParam().first;
  ASSERT_GT(lines.size(), first.size() + 1) << screen;
  for (size_t i = 0; i < first.size(); ++i) {
    std::string line = first[i];
    if (const auto at = line.find("SERVER"); at != std::string::npos)
      line.replace(at, 6, "127.0.0.1");
    EXPECT_EQ(lines[i], line);
  }
  EXPECT_EQ(lines.back(), "") << "the last redraw clears the line";
  bool shown = false;
  for (size_t i = first.size(); i + 1 < lines.size(); ++i) {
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

INSTANTIATE_TEST_SUITE_P(
    Modes, TerminalModes,
    ::testing::Values(
        TerminalCase{
            "Download", false, false, " MiB  down ", {"looking for peers (DHT, PEX, trackers)"}},
        TerminalCase{
            "DownloadOverHttp",
            false,
            true,
            " MiB  down ",
            {"fetching the torrent file from SERVER", "looking for peers (DHT, PEX, trackers)"}},
        TerminalCase{
            "SeedOnly", true, false, "  seeding  up ", {"looking for peers (DHT, PEX, trackers)"}}),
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

// What a terminal shows after these bytes: carriage return, line feed and
// "erase to the end of the line" are obeyed like a terminal does. The width is
// unbounded, so a long event line stays one row; what a real terminal would
// wrap is the same text.
std::vector<std::string> screenRows(const std::string& bytes) {
  std::vector<std::string> rows(1);
  size_t column = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::string& row = rows.back();
    if (bytes[i] == '\r') {
      column = 0;
    } else if (bytes[i] == '\n') {
      rows.emplace_back(column, ' ');
    } else if (bytes.compare(i, 3, "\x1b[K") == 0) {
      row.resize(std::min(row.size(), column));
      i += 2;
    } else {
      if (row.size() <= column) row.resize(column + 1, ' ');
      row[column++] = bytes[i];
    }
  }
  return rows;
}

std::vector<std::string> nonEmpty(const std::vector<std::string>& rows) {
  std::vector<std::string> kept;
  for (const std::string& row : rows) {
    if (row.find_first_not_of(' ') != std::string::npos) kept.push_back(row);
  }
  return kept;
}

struct ErrorCase {
  const char* label;
  // The arguments, with ROOT standing for the test's folder and URL for the
  // local server's base.
  std::vector<std::string> args;
  std::string eventText;  // the "error" event's text, exactly as before
  std::string sentence;   // the one line a person reads
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.label;
}

class TerminalErrors : public TerminalRun, public ::testing::WithParamInterface<ErrorCase> {};

// A run that fails tells the person at the terminal in one sentence what
// could not be done and to which file or source; the parent still reads the
// same "error" event on stdout.
TEST_P(TerminalErrors, OneSentenceNamingWhatFailed) {
  TorrentRecipe recipe;
  recipe.size = 100000;
  const TorrentFiles files = makeTorrent(root() / "seed", root() / "t.torrent", recipe);
  TorrentHttpServer http(files.torrentBytes, "file://" + files.torrent.string());
  writeFile(root() / "plain-file", "x");
  writeFile(root() / "passwd", "root:x:0:0:root:/root:/bin/bash\n");
  auto expand = [&](std::string text) {
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"ROOT", root().string()}, {"URL", http.url("")}}) {
      for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
        text.replace(at, key.size(), value);
        at += value.size();
      }
    }
    return text;
  };
  std::vector<std::string> args;
  for (const std::string& arg : GetParam().args) args.push_back(expand(arg));

  KuvTorrentOnTerminal kuv(args, 100);
  ASSERT_EQ(kuv.finish(120s), 1) << kuv.stdoutText() << kuv.terminalText();
  const std::string out = kuv.stdoutText();
  ASSERT_FALSE(out.empty());
  const auto event = nlohmann::json::parse(out.substr(out.rfind('{')), nullptr, false);
  EXPECT_EQ(event, (nlohmann::json{{"type", "error"}, {"error", expand(GetParam().eventText)}}))
      << out;
  EXPECT_EQ(nonEmpty(screenRows(kuv.terminalText())),
            std::vector<std::string>{"kuv-torrent: " + expand(GetParam().sentence)})
      << ::testing::PrintToString(kuv.terminalText());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, TerminalErrors,
    ::testing::Values(
        ErrorCase{"MissingTorrentFile",
                  {"-source", "ROOT/nonexist.torrent", "-dir", "ROOT/dl5"},
                  "No such file or directory",
                  "cannot use the torrent file 'ROOT/nonexist.torrent': No such file or "
                  "directory"},
        // A name that would set the terminal's title and go back to the
        // start of the line shows as its escapes.
        ErrorCase{"HostileFileName",
                  {"-source", "ROOT/a\x1b]0;owned\x07\r\xff.torrent", "-dir", "ROOT/dl6"},
                  "No such file or directory",
                  "cannot use the torrent file 'ROOT/a\\x1b]0;owned\\a\\r\\xff.torrent': No "
                  "such file or directory"},
        ErrorCase{"NoDataFolder",
                  {"-source", "ROOT/t.torrent"},
                  "--source and --dir are required",
                  "both -source and -dir are required ('kuv-torrent -h' lists the flags)"},
        ErrorCase{"DataFolderUnderAFile",
                  {"-source", "ROOT/t.torrent", "-dir", "ROOT/plain-file/data"},
                  "mkdir ROOT/plain-file: Not a directory",
                  "cannot create the data folder 'ROOT/plain-file/data': mkdir "
                  "ROOT/plain-file: Not a directory"},
        ErrorCase{
            "NotATorrentFile",
            {"-source", "ROOT/passwd", "-dir", "ROOT/data"},
            "expected value (list, dict, int or string) in bencoded string",
            "cannot use the torrent file 'ROOT/passwd': it is not a torrent file (-source "
            "takes a .torrent file, a magnet link, or the http(s) address of a .torrent file)"},
        ErrorCase{"TorrentNotOnTheServer",
                  {"-source", "URL/missing", "-dir", "ROOT/data"},
                  "download .torrent metadata: HTTP 404",
                  "cannot download the .torrent file at 'URL/missing': download .torrent "
                  "metadata: HTTP 404"}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

// A torrent of 8 TiB, more than this machine's disk holds: its metainfo
// only, with made-up piece hashes (no byte of it is ever fetched).
std::string hugeTorrent() {
  lt::file_storage files;
  files.add_file("huge.bin", std::int64_t{1} << 43);
  lt::create_torrent torrent(files, 1 << 26, lt::create_torrent::v1_only);
  for (const lt::piece_index_t piece : torrent.piece_range()) {
    torrent.set_hash(piece, lt::sha1_hash("a made-up piece hash"));
  }
  std::string bytes;
  lt::bencode(std::back_inserter(bytes), torrent.generate());
  return bytes;
}

// A download that does not fit on its disk stops before its first byte; the
// person at the terminal reads one sentence saying so and what to do, the
// parent one "error" event.
TEST_F(TerminalRun, ADownloadThatDoesNotFitSaysSoInOneSentence) {
  writeFile(root() / "huge.torrent", hugeTorrent());
  const auto data = root() / "data";
  KuvTorrentOnTerminal kuv({"-source", (root() / "huge.torrent").string(), "-dir", data.string()},
                           200);
  ASSERT_EQ(kuv.finish(60s), 1) << kuv.stdoutText() << kuv.terminalText();
  EXPECT_EQ(eventTypes(kuv.stdoutText()), (std::vector<std::string>{"stage", "ready", "error"}))
      << kuv.stdoutText();
  const std::string out = kuv.stdoutText();
  const auto event = nlohmann::json::parse(out.substr(out.rfind('{')), nullptr, false);
  const std::string shortfall = R"(\d+\.\d [KMGT]iB more than is free)";
  EXPECT_TRUE(std::regex_match(
      event.value("error", ""),
      std::regex("not enough free space in " + data.string() + ": 8\\.0 TiB needed, " + shortfall)))
      << out;
  const auto rows = nonEmpty(screenRows(kuv.terminalText()));
  ASSERT_EQ(rows.size(), 1U) << ::testing::PrintToString(kuv.terminalText());
  EXPECT_TRUE(std::regex_match(
      rows[0], std::regex("kuv-torrent: cannot download 'huge\\.bin': it needs 8\\.0 TiB in '" +
                          data.string() + "', " + shortfall +
                          R"( there; nothing was written \(free some space, or choose another )"
                          R"(-dir\))")))
      << rows[0];
  EXPECT_FALSE(std::filesystem::exists(data / "huge.bin"));
}

// With stdout on the same terminal (nothing redirected), the status line
// steps aside for every event line: each row of the screen is either a whole
// event that parses or the status line at the bottom.
// A download of 3 MiB from a local aria2c seeder, held to 1 MiB/s so that it
// spans several ticks, on a terminal `columns` wide. `seed` gives it content
// of its own (local peer discovery would otherwise bring in another test's
// kuv-torrent that serves the same torrent).
struct LimitedDownload {
  LimitedDownload(const std::filesystem::path& root, uint64_t seed, int columns,
                  KuvTorrentOnTerminal::Stdout out)
      : tracked(makeTrackedTorrent(root / "seed", root / "t.torrent", recipe(seed))),
        seeder(seederOptions(tracked.files.torrent, root / "seed")),
        kuv({"-download-limit", "1048576", "-source", tracked.files.torrent.string(), "-dir",
             (root / "data").string()},
            columns, out) {}
  static TorrentRecipe recipe(uint64_t seed) {
    TorrentRecipe r;
    r.size = 3 * 1024 * 1024 + 77;
    r.seed = seed;
    return r;
  }
  TrackedTorrent tracked;
  Aria2Peer seeder;
  KuvTorrentOnTerminal kuv;
};

TEST_F(TerminalRun, EventsAndStatusLineShareTheTerminalWithoutMixing) {
  LimitedDownload run(root(), 2010, 100, KuvTorrentOnTerminal::Stdout::SameTerminal);
  KuvTorrentOnTerminal& kuv = run.kuv;
  ASSERT_EQ(kuv.finish(120s), 0) << kuv.terminalText();

  const std::string screen = kuv.terminalText();
  const auto rows = screenRows(screen);
  ASSERT_GE(rows.size(), 5U) << screen;
  EXPECT_EQ(rows.back(), "") << "the status line is gone at the end";
  std::vector<std::string> types;
  for (size_t i = 0; i + 1 < rows.size(); ++i) {
    const auto event = nlohmann::json::parse(rows[i], nullptr, false);
    ASSERT_TRUE(event.is_object()) << "row " << i << ": " << rows[i];
    types.push_back(event.value("type", "?"));
  }
  ASSERT_GE(types.size(), 4U);
  EXPECT_EQ(types.front(), "stage");
  EXPECT_EQ(types[1], "ready");
  EXPECT_EQ(types.back(), "completed");
  // The line really was drawn between the events, not left out.
  size_t drawn = 0;
  for (size_t at = screen.find("\rcontent.bin  "); at != std::string::npos;
       at = screen.find("\rcontent.bin  ", at + 1)) {
    ++drawn;
  }
  EXPECT_GE(drawn, 2U) << screen;
}

// On a 40-column terminal the line keeps the share, the bytes done of the
// total, the rate and the time left, leaving out the name and the peers
// rather than cutting any word.
TEST_F(TerminalRun, FortyColumnsDropWholeFigures) {
  constexpr int kColumns = 40;
  LimitedDownload run(root(), 2011, kColumns, KuvTorrentOnTerminal::Stdout::Pipe);
  KuvTorrentOnTerminal& kuv = run.kuv;
  ASSERT_EQ(kuv.finish(120s), 0) << kuv.stdoutText() << kuv.terminalText();

  const std::regex word(
      R"(\d+\.\d%|\d+(\.\d)?/\d+\.\d|MiB|KiB|B|\d+(\.\d)?|MiB/s|KiB/s|B/s|\d+:\d\d|-:--|left|)"
      R"(looking|for|peers|\(DHT,|PEX,|trackers\))");
  size_t withFigures = 0;
  for (const std::string& line : drawnLines(kuv.terminalText())) {
    EXPECT_LT(line.size(), static_cast<size_t>(kColumns)) << line;
    EXPECT_EQ(line.find("content"), std::string::npos) << line;
    // The count of peers gives way; "looking for peers" says there is none.
    EXPECT_FALSE(std::regex_search(line, std::regex(R"(\d+ peers?)"))) << line;
    std::istringstream words(line);
    for (std::string w; words >> w;) EXPECT_TRUE(std::regex_match(w, word)) << w << " in " << line;
    if (line.find("/3.0 MiB") != std::string::npos && line.ends_with(" left")) ++withFigures;
  }
  EXPECT_GE(withFigures, 2U) << kuv.terminalText();
}

struct StopCase {
  const char* label;
  enum class Run { Download, Magnet, Seed } run;
  const char* waitFor;  // the event after which the run is stopped
  int signal;
  const char* line;  // a regular expression for the one line left on the screen
};

void PrintTo(const StopCase& c, std::ostream* os) {
  *os << c.label;
}

class TerminalStops : public TerminalRun, public ::testing::WithParamInterface<StopCase> {};

// Ctrl-C (SIGINT) or SIGTERM: the status line gives way to one line saying
// what was stopped and how far it had got; the exit status stays 0.
TEST_P(TerminalStops, OneLineSaysWhatStoppedAndHowFar) {
  const StopCase& c = GetParam();
  TorrentRecipe recipe;
  recipe.size = 3 * 1024 * 1024;
  // Content of its own: local peer discovery would otherwise bring in a
  // kuv-torrent of another test that seeds the same torrent.
  recipe.seed = 2000 + static_cast<uint64_t>(c.run);
  const TrackedTorrent tracked = makeTrackedTorrent(root() / "seed", root() / "t.torrent", recipe);
  const auto data = root() / "data";
  std::optional<Aria2Peer> seeder;
  std::vector<std::string> args;
  switch (c.run) {
    case StopCase::Run::Download:
      seeder.emplace(seederOptions(tracked.files.torrent, root() / "seed"));
      args = {"-download-limit", "262144", "-source", tracked.files.torrent.string(), "-dir",
              data.string()};
      break;
    case StopCase::Run::Magnet:  // nobody serves it: the metadata never comes
      args = {"-source", tracked.files.magnet, "-dir", data.string()};
      break;
    case StopCase::Run::Seed:
      args = {"-seed-only", "-source", tracked.files.torrent.string(), "-dir",
              (root() / "seed").string()};
      break;
  }
  KuvTorrentOnTerminal kuv(args, 100);
  ASSERT_TRUE(kuv.until(c.waitFor, 60s)) << kuv.stdoutText() << kuv.terminalText();
  if (c.run == StopCase::Run::Download) {
    // Far enough for the pieces on disk to matter when it is run again.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    int64_t downloaded = 0;
    while (downloaded < static_cast<int64_t>(recipe.size) / 2 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      const std::string out = kuv.stdoutText();
      const auto end = out.rfind('\n');
      if (end == std::string::npos) continue;
      const auto before = end == 0 ? std::string::npos : out.rfind('\n', end - 1);
      const size_t begin = before == std::string::npos ? 0 : before + 1;
      const auto last = nlohmann::json::parse(out.substr(begin, end - begin), nullptr, false);
      if (last.is_object()) downloaded = last.value("downloaded", int64_t{0});
    }
    ASSERT_GE(downloaded, static_cast<int64_t>(recipe.size) / 2) << kuv.stdoutText();
  } else {
    std::this_thread::sleep_for(1500ms);
  }
  kuv.signal(c.signal);
  ASSERT_EQ(kuv.finish(60s), 0) << kuv.stdoutText() << kuv.terminalText();

  const auto rows = nonEmpty(screenRows(kuv.terminalText()));
  ASSERT_EQ(rows.size(), 1U) << ::testing::PrintToString(kuv.terminalText());
  std::string line = c.line;
  if (const auto at = line.find("HASH"); at != std::string::npos) {
    line.replace(at, 4, tracked.files.infohash);
  }
  EXPECT_TRUE(std::regex_match(rows[0], std::regex(line))) << rows[0];
  EXPECT_TRUE(kuv.terminalText().ends_with("\r\n"))
      << "the shell prompt starts on a line of its own";

  if (c.run == StopCase::Run::Download) {
    // "resumes it" holds: the same command goes on from what is on disk and
    // receives no more than the rest again.
    KuvTorrent again({"-source", tracked.files.torrent.string(), "-dir", data.string()});
    ASSERT_EQ(again.finish(120s), 0) << again.transcript();
    ASSERT_EQ(again.types().back(), "completed");
    EXPECT_LE(again.events().back().number("downloadedTotal"),
              static_cast<int64_t>(recipe.size) * 6 / 10)
        << again.transcript();
    EXPECT_EQ(sha256OfFile(data / "content.bin"), sha256OfFile(tracked.files.content));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, TerminalStops,
    ::testing::Values(StopCase{"CtrlCWhileDownloading", StopCase::Run::Download, "progress", SIGINT,
                               R"(kuv-torrent: stopped downloading 'content\.bin' at \d+\.\d% )"
                               R"(\(\d\.\d/3\.0 MiB\); the same command resumes it)"},
                      StopCase{"TermWhileLookingForMetadata", StopCase::Run::Magnet, "stage",
                               SIGTERM,
                               R"(kuv-torrent: stopped while looking for the magnet link )"
                               R"('magnet:\?xt=urn:btih:HASH'; nothing was downloaded)"},
                      StopCase{"CtrlCWhileSeeding", StopCase::Run::Seed, "seeding", SIGINT,
                               R"(kuv-torrent: stopped seeding 'content\.bin' after sending 0 B)"}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

// -h on a terminal: the usage text as scripts know it, then one line with what
// the flags alone do not say. Through a pipe the usage text stays alone.
TEST_F(TerminalRun, HelpOnATerminalEndsWithWhereToReadMore) {
  KuvTorrent piped({"-h"});
  ASSERT_EQ(piped.finish(30s), 0);
  const std::string usage = piped.stderrText();
  ASSERT_TRUE(usage.starts_with("Usage of ")) << usage;
  EXPECT_EQ(usage.find("man kuv-torrent"), std::string::npos) << usage;

  KuvTorrentOnTerminal kuv({"-h"}, 100);
  ASSERT_EQ(kuv.finish(30s), 0) << kuv.terminalText();
  EXPECT_EQ(kuv.stdoutText(), "");
  std::string expected;
  for (const char c : usage) expected += c == '\n' ? std::string("\r\n") : std::string(1, c);
  expected +=
      "-source and -dir are required; standard output is the event stream, so redirect it "
      "(> events.jsonl); exit statuses and examples: man kuv-torrent\r\n";
  EXPECT_EQ(kuv.terminalText(), expected);
}

struct ShortfallCase {
  const char* label;
  enum class Data { Missing, Half, Wrong } data;
  const char* sentence;  // ROOT stands for the data folder
};

void PrintTo(const ShortfallCase& c, std::ostream* os) {
  *os << c.label;
}

class SeedShortfalls : public TerminalRun, public ::testing::WithParamInterface<ShortfallCase> {};

// -seed-only on a folder without (all) the data: once the check is over, one
// line says what is missing and whether anything is seeded, and the status
// line no longer claims to be checking. The parent's events are unchanged.
TEST_P(SeedShortfalls, TheCheckSaysWhatIsMissing) {
  const ShortfallCase& c = GetParam();
  TorrentRecipe recipe;
  recipe.size = 2 * 1024 * 1024;
  recipe.seed = 5000 + static_cast<uint64_t>(c.data);
  const TorrentFiles files = makeTorrent(root() / "seed", root() / "t.torrent", recipe);
  const auto data = root() / "data";
  std::filesystem::create_directories(data);
  if (c.data == ShortfallCase::Data::Half) {
    writeFile(data / "content.bin",
              files.bytes.substr(0, files.size / 2) + std::string(files.size / 2, '\0'));
  } else if (c.data == ShortfallCase::Data::Wrong) {
    writeFile(data / "content.bin", std::string(files.size, 'x'));
  }

  KuvTorrentOnTerminal kuv({"-seed-only", "-source", files.torrent.string(), "-dir", data.string()},
                           120);
  std::string sentence = std::string("kuv-torrent: ") + c.sentence;
  for (size_t at = sentence.find("ROOT"); at != std::string::npos; at = sentence.find("ROOT")) {
    sentence.replace(at, 4, data.string());
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (kuv.terminalText().find(sentence) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  // A few more ticks: the line that follows must not say "verifying".
  std::this_thread::sleep_for(1200ms);
  kuv.signal(SIGINT);
  ASSERT_EQ(kuv.finish(60s), 0) << kuv.terminalText();

  const auto rows = nonEmpty(screenRows(kuv.terminalText()));
  ASSERT_EQ(rows.size(), 2U) << ::testing::PrintToString(kuv.terminalText());
  EXPECT_EQ(rows[0], sentence);
  EXPECT_EQ(rows[1], "kuv-torrent: stopped seeding 'content.bin' after sending 0 B");
  const std::string after = kuv.terminalText().substr(kuv.terminalText().find(sentence));
  EXPECT_EQ(after.find("verifying"), std::string::npos) << after;
  EXPECT_NE(after.find("incomplete "), std::string::npos) << after;
  const auto types = eventTypes(kuv.stdoutText());
  ASSERT_GE(types.size(), 3U) << kuv.stdoutText();
  EXPECT_EQ(types[0], "stage");
  EXPECT_EQ(types[1], "ready");
  for (size_t i = 2; i < types.size(); ++i) EXPECT_EQ(types[i], "seed-check") << kuv.stdoutText();
}

INSTANTIATE_TEST_SUITE_P(
    Data, SeedShortfalls,
    ::testing::Values(
        ShortfallCase{"Missing", ShortfallCase::Data::Missing,
                      "nothing to seed: 'ROOT/content.bin' is missing"},
        ShortfallCase{"Half", ShortfallCase::Data::Half,
                      "only 1.0/2.0 MiB of 'content.bin' passed the check in 'ROOT'; only those "
                      "pieces are seeded"},
        ShortfallCase{"Wrong", ShortfallCase::Data::Wrong,
                      "nothing to seed: what is in 'ROOT' is not the data of 'content.bin'"}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

}  // namespace
}  // namespace kuv::test
