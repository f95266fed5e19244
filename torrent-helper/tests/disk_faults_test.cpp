// kuv-torrent writing into a data folder that is too small for the download,
// fills up, is read-only or is removed during the run, with a real aria2c
// seeder. A download that cannot fit is refused before its first byte; when
// the engine gives up on a torrent later, the run must end with an "error"
// event that names the file and status 1, never with endless progress or a
// "completed" for data that is not there. Mounts live in a mount namespace of the run's own
// (unshare -m, root inside the test suite's namespace).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_descriptor.hpp"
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
  // namespace ("$0" is the data folder). `after`, when given, runs in the same
  // namespace once kuv-torrent has ended, while the mounts are still there.
  std::unique_ptr<Subprocess> start(const std::string& prepare,
                                    const std::vector<std::string>& extra = {},
                                    const std::string& after = "") const {
    const std::string run =
        after.empty() ? "exec \"$@\"" : "\"$@\"; status=$?; " + after + "; exit $status";
    SpawnOptions options;
    options.program = "/usr/bin/unshare";
    options.args = {"-m",
                    "sh",
                    "-c",
                    prepare + " || exit 9; " + run,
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

// Writes zeros into `path` until the file system is full.
void fillUp(const fs::path& path) {
  const platform::FileDescriptor file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_GE(file.get(), 0) << path << ": " << std::strerror(errno);
  const std::string zeros(64 * 1024, '\0');
  while (::write(file.get(), zeros.data(), zeros.size()) > 0) {
  }
  EXPECT_EQ(errno, ENOSPC) << path;
}

// The download fitted when it began; another program then takes the rest of
// the disk. The engine's next write fails and the run ends with its error.
TEST_F(DiskFaults, ADiskThatFillsUpDuringTheRunEndsItWithAnError) {
  auto kuv = start("mount -t tmpfs -o size=8m tmpfs \"$0\"", {"-download-limit", "524288"});
  // The data folder as the run sees it, inside its mount namespace.
  const fs::path seen =
      fs::path("/proc") / std::to_string(kuv->pid()) / "root" / data().relative_path();
  bool filled = false;
  const RunEvents run = collect(*kuv, [&](const nlohmann::json& event) {
    if (!filled && event.value("type", "") == "progress" && event.value("downloaded", 0) > 0) {
      fillUp(seen / "filler");
      filled = true;
    }
  });
  ASSERT_TRUE(filled) << run.transcript;
  expectError(run, "No space left on device: ");
}

struct RoomCase {
  const char* label;
  const char* size;                                        // of the data folder's file system
  enum class Before { Nothing, FirstPart, Zeros } before;  // 3 MiB of the 4 MiB file
  bool fits;
};

void PrintTo(const RoomCase& c, std::ostream* os) {
  *os << c.label;
}

class Room : public DiskFaults, public ::testing::WithParamInterface<RoomCase> {};

// Before the first byte is written, the run checks that what it still has to
// store fits. A download that cannot fit ends at once with one error event
// and status 1, and has written nothing; data already on disk (verified or
// not, it is written over in place) needs no new room, so a download resumed
// on a nearly full disk goes on to the end.
TEST_P(Room, ADownloadThatCannotFitIsRefusedBeforeItsFirstByte) {
  const RoomCase& c = GetParam();
  const fs::path report = root() / "after.txt";
  std::string prepare = std::string("mount -t tmpfs -o size=") + c.size + " tmpfs \"$0\"";
  if (c.before == RoomCase::Before::FirstPart) {
    prepare += " && head -c 3145728 '" + tracked_.files.content.string() + "' > \"$0/content.bin\"";
  } else if (c.before == RoomCase::Before::Zeros) {
    prepare += " && head -c 3145728 /dev/zero > \"$0/content.bin\"";
  }
  // What is on the data folder's disk once the run is over: each file's
  // allocated 512-byte blocks, and the content's hash.
  const std::string after =
      "{ find \"$0\" -type f -printf '%P %b\\n'; "
      "sha256sum \"$0/content.bin\" 2>/dev/null; } > '" +
      report.string() + "'";
  auto kuv = start(prepare, {}, after);
  const RunEvents run = collect(*kuv);
  const std::string disk = readFile(report);

  std::vector<std::string> types;
  for (const auto& event : run.events) types.push_back(event.value("type", ""));
  ASSERT_GE(types.size(), 3U) << run.transcript;
  EXPECT_EQ(types[0], "stage");
  EXPECT_EQ(types[1], "ready");
  if (c.fits) {
    EXPECT_EQ(run.status, 0) << run.transcript << seeder_->log();
    EXPECT_EQ(types.back(), "completed") << run.transcript;
    EXPECT_NE(disk.find(sha256OfFile(tracked_.files.content)), std::string::npos) << disk;
    if (c.before == RoomCase::Before::FirstPart) {
      // Only the rest came over the wire.
      EXPECT_LE(run.events.back().value("downloadedTotal", 0), 2 * 1024 * 1024) << run.transcript;
    }
    return;
  }
  EXPECT_EQ(run.status, 1) << run.transcript;
  EXPECT_EQ(types, (std::vector<std::string>{"stage", "ready", "error"})) << run.transcript;
  const std::string text = run.events.back().value("error", "");
  EXPECT_TRUE(
      std::regex_match(text, std::regex("not enough free space in " + data().string() +
                                        R"(: 4\.0 MiB needed, \d+\.\d [KM]iB more than is free)")))
      << text;
  // Not a byte of the content: the file is absent or holds no block.
  EXPECT_TRUE(disk.find("content.bin") == std::string::npos ||
              disk.find("content.bin 0\n") != std::string::npos)
      << disk;
}

INSTANTIATE_TEST_SUITE_P(
    Downloads, Room,
    ::testing::Values(
        RoomCase{"FarTooSmall", "1m", RoomCase::Before::Nothing, false},
        RoomCase{"ExactlyTheContentsSize", "4m", RoomCase::Before::Nothing, false},
        RoomCase{"ResumedWithTheRestFitting", "5m", RoomCase::Before::FirstPart, true},
        RoomCase{"WrongDataIsWrittenOverInPlace", "5m", RoomCase::Before::Zeros, true},
        RoomCase{"RoomEnough", "5m", RoomCase::Before::Nothing, true}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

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
