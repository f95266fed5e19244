// kuv-torrent writing into a data folder that fills up, is read-only or is
// removed during the run, with a real aria2c seeder. The engine gives up on
// such a torrent; the run must then end with an "error" event that names the
// file and status 1, never with endless progress or a "completed" for data
// that is not there. Mounts live in a mount namespace of the run's own
// (unshare -m, root inside the test suite's namespace).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/sandbox.hpp"
#include "support/subprocess.hpp"
#include "support/torrent_peers.hpp"

namespace kuv::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct RunEvents {
  std::vector<nlohmann::json> events;
  std::string transcript;
  int status = -1;
};

// Reads events until the run ends; `onEvent` may act on the data folder.
RunEvents collect(Subprocess& kuv, const std::function<void(const nlohmann::json&)>& onEvent = {}) {
  RunEvents run;
  while (auto line = kuv.readStdoutLine(120s)) {
    run.transcript += *line + "\n";
    auto event = nlohmann::json::parse(*line, nullptr, false);
    if (!event.is_object()) {
      ADD_FAILURE() << "not a JSON line: " << *line;
      continue;
    }
    if (onEvent) onEvent(event);
    run.events.push_back(std::move(event));
  }
  run.status = kuv.wait(60s).value_or(-1);
  return run;
}

class DiskFaults : public Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    TorrentRecipe recipe;
    recipe.size = 4 * 1024 * 1024;
    tracked_ = makeTrackedTorrent(root() / "seed", root() / "t.torrent", recipe);
    seeder_ = std::make_unique<Aria2Peer>(seederOptions(tracked_.files.torrent, root() / "seed"));
    fs::create_directories(data());
  }

  [[nodiscard]] fs::path data() const { return root() / "data"; }

  // kuv-torrent downloading into data(), after `prepare` ran in its own mount
  // namespace ("$0" is the data folder).
  std::unique_ptr<Subprocess> start(const std::string& prepare,
                                    const std::vector<std::string>& extra = {}) const {
    SpawnOptions options;
    options.program = "/usr/bin/unshare";
    options.args = {"-m",
                    "sh",
                    "-c",
                    prepare + " || exit 9; exec \"$@\"",
                    data().string(),
                    binaryPath("kuv-torrent").string(),
                    "-source",
                    tracked_.files.torrent.string(),
                    "-dir",
                    data().string()};
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    return Subprocess::spawn(options);
  }

  void expectError(const RunEvents& run, const std::string& beginning) const {
    EXPECT_EQ(run.status, 1) << run.transcript << seeder_->log();
    ASSERT_FALSE(run.events.empty());
    const auto& last = run.events.back();
    EXPECT_EQ(last.value("type", ""), "error") << run.transcript;
    const std::string text = last.value("error", "");
    EXPECT_EQ(text.rfind(beginning, 0), 0U) << text;
    EXPECT_NE(text.find((data() / "content.bin").string()), std::string::npos) << text;
    for (const auto& event : run.events) {
      EXPECT_NE(event.value("type", ""), "completed") << run.transcript;
    }
  }

  TrackedTorrent tracked_;
  std::unique_ptr<Aria2Peer> seeder_;
};

TEST_F(DiskFaults, AFullDiskEndsTheRunWithAnError) {
  auto kuv = start("mount -t tmpfs -o size=1m tmpfs \"$0\"");
  expectError(collect(*kuv), "No space left on device: ");
}

TEST_F(DiskFaults, AReadOnlyDataFolderEndsTheRunWithAnError) {
  auto kuv = start("mount -t tmpfs -o size=16m,ro tmpfs \"$0\"");
  expectError(collect(*kuv), "Read-only file system: ");
}

// The folder goes away once the first bytes are in (the limit keeps the run
// going long enough): data written after that lands in files no one can
// reach, so the run must not report them as the completed download.
TEST_F(DiskFaults, ADataFolderRemovedDuringTheRunIsNotReportedAsCompleted) {
  auto kuv = start("true", {"-download-limit", "524288"});
  bool removed = false;
  const RunEvents run = collect(*kuv, [&](const nlohmann::json& event) {
    if (!removed && event.value("type", "") == "progress" && event.value("downloaded", 0) > 0) {
      fs::remove_all(data());
      removed = true;
    }
  });
  ASSERT_TRUE(removed) << run.transcript;
  expectError(run, "No such file or directory: ");
}

}  // namespace
}  // namespace kuv::test
