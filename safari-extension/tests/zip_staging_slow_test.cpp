// The staging file of an archive transfer against what can happen to it
// between and during messages: another host finishing or beginning the same
// transfer at the same moment, something other than a regular file of this
// user at its name, and a host stopped or killed in the middle of a chunk.
// Everything goes through the real kuv-extension-host.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "safari-extension/tests/extension_harness.hpp"
#include "safari-extension/tests/zip_messages.hpp"
#include "support/test_data.hpp"

namespace kuv::test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

json written(std::size_t n) {
  return {{"ok", true}, {"written", n}};
}

// The reply to one frame, or null when none came within `timeout` (a host
// that blocks on what it found at the staging file's name).
json exchangeWithin(Subprocess& host, const json& message, milliseconds timeout) {
  if (!host.writeStdin(frame(message.dump()))) {
    return nullptr;
  }
  const auto reply = readFrame(host, timeout);
  return reply ? json::parse(*reply, nullptr, false) : json(nullptr);
}

std::optional<std::int64_t> sizeOf(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(info.st_size);
}

class ZipStaging : public ZipSandbox {
 protected:
  // A staging folder that exists before any host made it, as after a first
  // transfer.
  void makeStagingFolder() const {
    std::filesystem::create_directories(stagingDir());
    std::filesystem::permissions(cacheHome() / "KUV", std::filesystem::perms::owner_all);
    std::filesystem::permissions(stagingDir(), std::filesystem::perms::owner_all);
  }
};

// A finish copies a large archive into Downloads on another file system
// while a second host begins the same transfer again and sends its first
// chunk. The new begin waits for the finish, the finish removes only the file
// it saved, and both archives end up whole.
TEST_F(ZipStaging, ABeginDuringAFinishLosesNeitherArchive) {
  std::filesystem::create_directories(downloads());
  const ShmFolder scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::filesystem::path& elsewhere = scratch.path();

  const std::string id = "raced";
  std::mt19937_64 random(18);
  const std::string first = randomBytes(128 * 1024 * 1024, random);
  const std::string second = randomBytes(1024 * 1024, random);
  int caught = 0;
  for (int attempt = 0; attempt < 6 && caught == 0; ++attempt) {
    {
      auto host = startHost();
      stageArchive(*host, id, first, 3'000'000);
      expectCleanEnd(*host);
    }
    // The finishing host sees Downloads on /dev/shm, so saving is a copy.
    auto finisher = startHost({"/usr/bin/unshare", "-m", "sh", "-c",
                               "mount --bind \"$0\" \"$1\" && exec \"$2\"", elsewhere.string(),
                               downloads().string()});
    ASSERT_EQ(exchange(*finisher, {{"action", "kuv-safari-zip-abort"}, {"transferId", "none"}}),
              json({{"ok", true}}))
        << "unshare or mount was refused: " << finisher->stderrText();
    auto beginner = startHost();
    ASSERT_EQ(exchange(*beginner, {{"action", "kuv-safari-zip-abort"}, {"transferId", "none"}}),
              json({{"ok", true}}));
    const auto before = writtenBytes(finisher->pid());
    ASSERT_TRUE(before);
    ASSERT_TRUE(finisher->writeStdin(
        frame(finishMessage(id, static_cast<std::int64_t>(first.size())).dump())));
    // The second host begins once an eighth of the archive has been copied.
    bool inTime = false;
    for (;;) {
      const auto now = writtenBytes(finisher->pid());
      if (!now || !finisher->stdoutSilentFor(milliseconds(0))) {
        break;
      }
      if (*now - *before >= static_cast<std::int64_t>(first.size() / 8)) {
        inTime = *now - *before < static_cast<std::int64_t>(first.size());
        break;
      }
    }
    ASSERT_TRUE(beginner->writeStdin(frame(beginMessage(id).dump())));
    ASSERT_TRUE(beginner->writeStdin(frame(chunkMessage(id, 0, second).dump())));
    const auto finished = readFrame(*finisher, seconds(120));
    ASSERT_TRUE(finished);
    const json done = json::parse(*finished);
    ASSERT_EQ(done.value("ok", false), true) << done;
    EXPECT_EQ(done["bytes"], first.size());
    EXPECT_EQ(readFile(elsewhere / "KUV-images.zip"), first);
    // The second transfer, begun while the first was being saved, is whole.
    const auto begun = readFrame(*beginner, seconds(60));
    const auto chunked = readFrame(*beginner, seconds(60));
    ASSERT_TRUE(begun && chunked);
    EXPECT_EQ(json::parse(*begun), json({{"ok", true}}));
    EXPECT_EQ(json::parse(*chunked), written(second.size()));
    const json secondDone =
        exchange(*beginner, finishMessage(id, static_cast<std::int64_t>(second.size())));
    ASSERT_EQ(secondDone.value("ok", false), true) << secondDone;
    EXPECT_EQ(readFile(secondDone.value("savedPath", "")), second);
    std::filesystem::remove(secondDone.value("savedPath", ""));
    expectCleanEnd(*finisher);
    expectCleanEnd(*beginner);
    std::filesystem::remove(elsewhere / "KUV-images.zip");
    if (inTime) {
      ++caught;
    }
  }
  EXPECT_GT(caught, 0) << "the second begin never came while the archive was being copied";
}

struct Planted {
  const char* name;
  // Makes something at `path`; `outside` is a file of this user outside the
  // staging folder.
  void (*make)(const std::filesystem::path& path, const std::filesystem::path& outside);
  bool beginReplacesIt;
};

// Whatever is at a transfer's staging name that is not this user's regular
// file of one name is no transfer: chunk and finish answer at once with a
// sentence and change nothing, nothing reaches Downloads, and a begin starts
// a real transfer in its place (a folder cannot be replaced).
TEST_F(ZipStaging, OnlyARegularFileOfThisUserIsAStagingFile) {
  const Planted cases[] = {
      {"FIFO",
       [](const std::filesystem::path& path, const std::filesystem::path&) {
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       },
       true},
      {"folder",
       [](const std::filesystem::path& path, const std::filesystem::path&) {
         std::filesystem::create_directory(path);
         std::ofstream(path / "inside.zip") << "not an archive";
       },
       false},
      {"link to a file",
       [](const std::filesystem::path& path, const std::filesystem::path& outside) {
         std::filesystem::create_symlink(outside, path);
       },
       true},
      {"file of another user",
       [](const std::filesystem::path& path, const std::filesystem::path&) {
         std::ofstream(path) << "theirs";
         ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
       },
       true},
      {"file with a second name",
       [](const std::filesystem::path& path, const std::filesystem::path& outside) {
         std::filesystem::create_hard_link(outside, path);
       },
       true},
  };
  makeStagingFolder();
  std::filesystem::create_directories(downloads());
  const auto outside = root() / "outside.zip";
  for (const auto& planted : cases) {
    SCOPED_TRACE(planted.name);
    const std::string id = "planted";
    writeFile(outside, "a file of the user");
    planted.make(stagingFile(id), outside);
    auto host = startHost();
    for (const json& message : {chunkMessage(id, 0, "chunk bytes"), finishMessage(id, 0)}) {
      const json reply = exchangeWithin(*host, message, seconds(5));
      ASSERT_TRUE(reply.is_object()) << message["action"] << " got no answer";
      EXPECT_EQ(reply.value("ok", true), false) << reply;
      const std::string error = reply.value("error", "");
      ASSERT_FALSE(error.empty()) << reply;
      EXPECT_EQ(error.back(), '.');
    }
    EXPECT_TRUE(filesUnder(downloads()).empty());
    EXPECT_TRUE(std::filesystem::is_empty(downloads()));
    EXPECT_EQ(readFile(outside), "a file of the user");
    if (planted.beginReplacesIt) {
      ASSERT_EQ(exchangeWithin(*host, beginMessage(id), seconds(5)), json({{"ok", true}}));
      ASSERT_EQ(exchange(*host, chunkMessage(id, 0, "archive")), written(7));
      const json done = exchange(*host, finishMessage(id, 7));
      ASSERT_EQ(done.value("ok", false), true) << done;
      EXPECT_EQ(readFile(done.value("savedPath", "")), "archive");
      std::filesystem::remove(done.value("savedPath", ""));
    } else {
      EXPECT_EQ(exchangeWithin(*host, beginMessage(id), seconds(5)),
                failure("Could not create ZIP staging file."));
      std::filesystem::remove_all(stagingFile(id));
    }
    EXPECT_EQ(readFile(outside), "a file of the user");
    expectCleanEnd(*host);
    std::filesystem::remove(outside);
    std::error_code ec;
    std::filesystem::remove(stagingFile(id), ec);
  }
}

// Hosts are stopped while a large chunk is being written: as soon as the
// staging file starts to grow, SIGKILL or SIGTERM. After SIGTERM the chunk
// has landed whole before the host ended by that signal; after SIGKILL the
// next message finds the file cut back to its last whole chunk, so the chunk
// sent again at the same offset lands. The archive is exactly its chunks.
TEST_F(ZipStaging, AChunkLandsWholeOrNotAtAllWhenTheHostIsStopped) {
  std::filesystem::create_directories(downloads());
  const std::string id = "stopped";
  // As large as a frame allows, so that a write takes long enough to be hit.
  constexpr std::size_t kChunkBytes = 3'000'000;
  constexpr int kRounds = 24;
  std::mt19937_64 random(8);
  std::string accepted;
  {
    auto host = startHost();
    ASSERT_EQ(exchange(*host, beginMessage(id)), json({{"ok", true}}));
    expectCleanEnd(*host);
  }
  int cutByKill = 0;
  int heldByTerm = 0;
  for (int round = 0; round < kRounds; ++round) {
    const int signal = round % 2 == 0 ? SIGKILL : SIGTERM;
    SCOPED_TRACE(std::string(signal == SIGKILL ? "SIGKILL" : "SIGTERM") + " in round " +
                 std::to_string(round));
    const std::string piece = randomBytes(kChunkBytes, random);
    const auto offset = static_cast<std::int64_t>(accepted.size());
    auto host = startHost();
    ASSERT_TRUE(host->writeStdin(frame(chunkMessage(id, offset, piece).dump())));
    bool replied = false;
    const auto deadline = std::chrono::steady_clock::now() + seconds(30);
    for (;;) {
      const auto size = sizeOf(stagingFile(id));
      ASSERT_TRUE(size);
      if (*size > offset) {
        break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the chunk was never written";
      if (!host->stdoutSilentFor(milliseconds(0))) {
        replied = true;
        break;
      }
    }
    host->sendSignal(signal);
    const auto status = host->wait(seconds(20));
    const auto size = sizeOf(stagingFile(id));
    ASSERT_TRUE(size);
    const bool whole = *size == offset + static_cast<std::int64_t>(kChunkBytes);
    if (signal == SIGTERM && !replied) {
      EXPECT_EQ(status, std::optional<int>(128 + SIGTERM));
      EXPECT_TRUE(whole) << "SIGTERM left " << *size - offset << " bytes of the chunk";
      heldByTerm += whole ? 1 : 0;
    }
    if (signal == SIGKILL && *size > offset && !whole) {
      ++cutByKill;
    }
    // The next host: the chunk sent again lands exactly when the stopped
    // host did not land it whole.
    auto next = startHost();
    const json reply = exchange(*next, chunkMessage(id, offset, piece));
    if (whole) {
      EXPECT_EQ(reply, failure("ZIP chunk offset mismatch (expected " +
                               std::to_string(offset + static_cast<std::int64_t>(kChunkBytes)) +
                               ", got " + std::to_string(offset) + ")."));
    } else {
      EXPECT_EQ(reply, written(kChunkBytes));
    }
    accepted += piece;
    ASSERT_EQ(sizeOf(stagingFile(id)), static_cast<std::int64_t>(accepted.size()));
    expectCleanEnd(*next);
  }
  auto host = startHost();
  const json done = exchange(*host, finishMessage(id, static_cast<std::int64_t>(accepted.size())));
  ASSERT_EQ(done.value("ok", false), true) << done;
  EXPECT_TRUE(readFile(done.value("savedPath", "")) == accepted);
  expectCleanEnd(*host);
  std::cout << cutByKill << " of " << kRounds / 2 << " kills cut a chunk; " << heldByTerm << " of "
            << kRounds / 2 << " stops waited for it\n";
  EXPECT_GT(cutByKill, 0) << "no kill landed while a chunk was being written";
  EXPECT_GT(heldByTerm, 0) << "no stop landed while a chunk was being written";
}

}  // namespace
}  // namespace kuv::test
