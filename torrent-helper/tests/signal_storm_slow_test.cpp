// One hundred runs of kuv-torrent (a share of them in the sanitizer build),
// each sent SIGINT or SIGTERM at a random moment between its start and
// seeding, with every kind of source (magnet, .torrent file, http URL) and
// seed-only runs, against a real aria2c seeder.
// Whatever the moment, the exit status must be the one the run's state calls
// for, stdout must hold only whole JSON lines, and the data folder nothing
// but the torrent's own files.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/sandbox.hpp"
#include "support/subprocess.hpp"
#include "support/this_build.hpp"
#include "support/torrent_peers.hpp"

namespace kuv::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class SignalStorm : public Sandbox {};

TEST_F(SignalStorm, EveryStopEndsAsTheRunsStateSays) {
  TorrentRecipe recipe;
  recipe.size = 6 * 1024 * 1024;
  const TrackedTorrent tracked = makeTrackedTorrent(root() / "seed", root() / "t.torrent", recipe);
  const TorrentFiles& files = tracked.files;
  Aria2Peer seeder(seederOptions(files.torrent, root() / "seed"));
  TorrentHttpServer http(files.torrentBytes, "file://" + files.torrent.string());

  enum Kind { Magnet, File, Http, SeedOnly };
  std::mt19937 random(20261216);
  int stoppedQuietly = 0;
  int killedEarly = 0;
  int completedFirst = 0;
  for (int run = 0; run < soakRounds(100); ++run) {
    const auto kind = static_cast<Kind>(run % 4);
    const int sig = (random() & 1U) != 0 ? SIGINT : SIGTERM;
    const auto delay = std::chrono::milliseconds(random() % 2500);
    const auto dir = root() / ("run" + std::to_string(run));
    std::vector<std::string> args;
    switch (kind) {
      case Magnet:
        args = {"-source", files.magnet};
        break;
      case File:
        args = {"-source", files.torrent.string()};
        break;
      case Http:
        args = {"-source", http.url("/t.torrent")};
        break;
      case SeedOnly:
        fs::create_directories(dir);
        fs::copy_file(files.content, dir / files.name);
        args = {"-seed-only", "-source", files.torrent.string()};
        break;
    }
    args.insert(args.end(), {"-dir", dir.string(), "-download-limit", "2097152"});
    SpawnOptions options;
    options.program = binaryPath("kuv-torrent").string();
    options.args = args;
    auto kuv = Subprocess::spawn(options);
    ASSERT_TRUE(kuv);
    std::this_thread::sleep_for(delay);
    kuv->sendSignal(sig);
    const std::string out = kuv->readAllStdout(120s);
    const auto status = kuv->wait(60s);
    SCOPED_TRACE("run " + std::to_string(run) + " kind " + std::to_string(kind) + " signal " +
                 std::to_string(sig) + " after " + std::to_string(delay.count()) + " ms\n" + out);
    ASSERT_TRUE(status.has_value());

    EXPECT_TRUE(out.empty() || out.back() == '\n') << "a line cut short";
    std::vector<nlohmann::json> events;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      events.push_back(nlohmann::json::parse(line, nullptr, false));
      EXPECT_TRUE(events.back().is_object()) << line;
    }
    const std::string last = events.empty() ? "" : events.back().value("type", "");
    if (*status == 128 + sig) {
      // Before the helper catches the signals, the signal's own action ends it.
      EXPECT_TRUE(events.empty());
      ++killedEarly;
    } else if (*status == 1) {
      // Only a stop during the fetch of an http source is an error.
      EXPECT_EQ(kind, Http);
      EXPECT_EQ(last, "error");
    } else {
      EXPECT_EQ(*status, 0);
      EXPECT_NE(last, "error");
      (last == "completed" ? completedFirst : stoppedQuietly) += 1;
    }
    if (fs::exists(dir)) {
      EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
      for (const auto& entry : fs::directory_iterator(dir)) {
        const auto name = entry.path().filename().string();
        EXPECT_TRUE(name == files.name || name == ".kuv-meta.torrent") << name;
      }
    }
  }
  std::printf("stopped quietly %d, killed before catching signals %d, completed first %d\n",
              stoppedQuietly, killedEarly, completedFirst);
}

}  // namespace
}  // namespace kuv::test
