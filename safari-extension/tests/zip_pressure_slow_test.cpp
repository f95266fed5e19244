// Archive transfers under pressure, through the real kuv-extension-host: a
// staging or Downloads file system that fills up, a transfer whose lock
// another process holds (as a host stopped in the middle of a chunk would),
// the browser going away while a message waits for that lock, and staging
// files that were left behind. Small file systems are tmpfs mounts in the
// host's own mount namespace (unshare -m), reached from the test through
// /proc/<pid>/root; they need root, which the test suite has inside its
// loopback-only namespace.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_descriptor.hpp"
#include "safari-extension/tests/extension_harness.hpp"
#include "safari-extension/tests/zip_messages.hpp"
#include "support/test_data.hpp"

namespace kuv::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kUnshare = "/usr/bin/unshare";
constexpr const char* kBusy = "Another KUV transfer is using this ZIP archive.";
constexpr const char* kNoSpace = "There is not enough free space to receive the ZIP archive.";

// Whether some process holds an flock on `path` (probed without keeping it).
bool lockedByAnother(const fs::path& path) {
  const platform::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return false;
  }
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// Free bytes of the file system at `path`, as an unprivileged writer sees it.
std::optional<std::int64_t> freeBytes(const fs::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

// Whether a file holds exactly the expected bytes; told by sizes and the
// first difference rather than by megabytes of bytes.
::testing::AssertionResult sameBytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) {
    return ::testing::AssertionSuccess();
  }
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) {
    ++at;
  }
  return ::testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                       << " were expected, first difference at " << at;
}

void makeOlder(const fs::path& path, std::chrono::hours age) {
  const auto then = std::chrono::system_clock::now() - age;
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(then.time_since_epoch()).count();
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class ZipPressure : public ZipSandbox {
 protected:
  // A second process that holds the lock of `path` until it is killed (the
  // lock goes with its last descriptor), as a host stopped half-way through
  // a chunk would.
  [[nodiscard]] static std::unique_ptr<Subprocess> holdLock(const fs::path& path) {
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", "exec 9<\"$0\" && flock -x 9 && exec sleep 600", path.string()};
    auto holder = Subprocess::spawn(options);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (holder && !lockedByAnother(path) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return holder;
  }

  // Sends `message` and returns the reply with the seconds it took.
  static std::pair<json, double> timedExchange(Subprocess& host, const json& message) {
    const auto start = std::chrono::steady_clock::now();
    json reply = exchange(host, message);
    return {reply, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
  }
};

// Chunks into a staging file system that fills up: the chunk that would take
// the last twentieth is refused with a sentence, nothing of it is kept, and
// once space has been freed the same chunk at the same offset goes on and the
// archive finishes whole.
TEST_F(ZipPressure, ChunksKeepAMarginOfTheStagingFileSystemFree) {
  fs::create_directories(downloads());
  fs::create_directories(cacheHome());
  constexpr std::int64_t kFileSystemBytes = 8 * 1024 * 1024;
  auto host = startHost({kUnshare, "-m", "sh", "-c",
                         "mount -t tmpfs -o size=8m tmpfs \"$0\" || exit 9; "
                         "head -c 3145728 /dev/zero > \"$0/filler\" || exit 9; exec \"$1\"",
                         cacheHome().string()});
  ASSERT_NE(host, nullptr);
  const std::string id = "fills-the-disk";
  ASSERT_EQ(exchange(*host, beginMessage(id)), json({{"ok", true}}))
      << "unshare or mount was refused: " << host->stderrText();
  // The host's view of its cache folder, where the tmpfs is.
  const fs::path seen =
      fs::path("/proc") / std::to_string(host->pid()) / "root" / cacheHome().relative_path();
  std::mt19937_64 random(31);
  std::string archive;
  std::string refused;
  json refusal;
  for (int i = 0; i < 8 && refused.empty(); ++i) {
    const std::string chunk = randomBytes(1024 * 1024, random);
    const json reply =
        exchange(*host, chunkMessage(id, static_cast<std::int64_t>(archive.size()), chunk));
    if (reply.value("ok", false)) {
      archive += chunk;
    } else {
      refused = chunk;
      refusal = reply;
    }
  }
  ASSERT_FALSE(refused.empty()) << "every chunk landed";
  EXPECT_EQ(refusal, failure(kNoSpace));
  const auto left = freeBytes(seen);
  ASSERT_TRUE(left.has_value()) << seen;
  std::cout << "free after the refused chunk: " << *left << " bytes of " << kFileSystemBytes << ", "
            << archive.size() << " bytes staged\n";
  EXPECT_GE(*left, kFileSystemBytes / 20);
  EXPECT_TRUE(sameBytes(readFile(seen / "KUV" / "KUV-Safari-ZIP" / (id + ".part")), archive));

  fs::remove(seen / "filler");
  EXPECT_EQ(exchange(*host, chunkMessage(id, static_cast<std::int64_t>(archive.size()), refused)),
            json({{"ok", true}, {"written", refused.size()}}));
  archive += refused;
  const json done = exchange(*host, finishMessage(id, static_cast<std::int64_t>(archive.size())));
  ASSERT_EQ(done.value("ok", false), true) << done;
  EXPECT_TRUE(sameBytes(readFile(done.value("savedPath", "")), archive));
  expectCleanEnd(*host);
}

// An archive that would take the last twentieth of a Downloads folder on
// another file system is not copied there: the finish fails with a sentence
// before a byte is written, the staging file stays, and the same transfer
// finishes once Downloads has room.
TEST_F(ZipPressure, FinishChecksTheDownloadsFileSystemBeforeCopying) {
  fs::create_directories(downloads());
  std::mt19937_64 random(37);
  const std::string archive = randomBytes(1950 * 1024, random);
  const std::string id = "too-big-for-downloads";
  {
    auto host = startHost();
    stageArchive(*host, id, archive, 512 * 1024);
    expectCleanEnd(*host);
  }
  auto host = startHost({kUnshare, "-m", "sh", "-c",
                         "mount -t tmpfs -o size=2m tmpfs \"$0\" || exit 9; \"$1\"; status=$?; "
                         "echo \"files: $(ls -A \"$0\" | tr '\\n' ' ')\" >&2; "
                         "echo \"free: $(stat -f -c '%a %S' \"$0\")\" >&2; exit $status",
                         downloads().string()});
  ASSERT_NE(host, nullptr);
  const json reply = exchange(*host, finishMessage(id, static_cast<std::int64_t>(archive.size())));
  EXPECT_EQ(reply, failure("There is not enough free space in the Downloads folder to save "
                           "\"KUV-images.zip\"."))
      << host->stderrText();
  expectCleanEnd(*host);
  const std::string err = host->stderrText();
  std::cout << err;
  EXPECT_NE(err.find("files: \n"), std::string::npos) << err;
  EXPECT_TRUE(sameBytes(readFile(stagingFile(id)), archive));

  auto roomy = startHost();
  const json done = exchange(*roomy, finishMessage(id, static_cast<std::int64_t>(archive.size())));
  ASSERT_EQ(done.value("ok", false), true) << done;
  EXPECT_TRUE(sameBytes(readFile(done.value("savedPath", "")), archive));
  expectCleanEnd(*roomy);
}

// A transfer whose lock another process holds answers every action within a
// few seconds with a sentence, the next transfer is served, and once the
// holder is gone the transfer goes on where it was.
TEST_F(ZipPressure, AHeldTransferAnswersBusyAndHoldsNoOtherTransfer) {
  fs::create_directories(downloads());
  const std::string id = "held";
  std::mt19937_64 random(41);
  const std::string first = randomBytes(100 * 1024, random);
  auto host = startHost();
  stageArchive(*host, id, first, first.size());
  auto holder = holdLock(stagingFile(id));
  ASSERT_TRUE(lockedByAnother(stagingFile(id)));

  const std::string second = randomBytes(64 * 1024, random);
  const json held[] = {
      chunkMessage(id, static_cast<std::int64_t>(first.size()), second),
      finishMessage(id, 0),
      {{"action", "kuv-safari-zip-abort"}, {"transferId", id}},
      beginMessage(id),
  };
  for (const auto& message : held) {
    const auto [reply, seconds] = timedExchange(*host, message);
    EXPECT_EQ(reply, failure(kBusy)) << message.value("action", "");
    std::cout << message.value("action", "") << " answered busy after " << seconds << " s\n";
  }
  const auto [other, otherSeconds] = timedExchange(*host, beginMessage("another"));
  EXPECT_EQ(other, json({{"ok", true}}));
  std::cout << "another transfer's begin answered after " << otherSeconds << " s\n";
  EXPECT_TRUE(sameBytes(readFile(stagingFile(id)), first));

  holder.reset();  // the stopped host is gone
  EXPECT_EQ(exchange(*host, chunkMessage(id, static_cast<std::int64_t>(first.size()), second)),
            json({{"ok", true}, {"written", second.size()}}));
  const json done =
      exchange(*host, finishMessage(id, static_cast<std::int64_t>(first.size() + second.size())));
  ASSERT_EQ(done.value("ok", false), true) << done;
  EXPECT_TRUE(sameBytes(readFile(done.value("savedPath", "")), first + second));
  expectCleanEnd(*host);
}

// Fifty messages of a held transfer queued at once, and a begin of another
// transfer behind them: once the first has waited its patience and
// answered busy, the rest answer busy without waiting, and the other
// transfer begins. Waiting a patience for each would take 150 s before the
// begin was answered; the whole exchange is given 30.
TEST_F(ZipPressure, MessagesQueuedBehindABusyAnswerWaitNoLonger) {
  const std::string id = "held-with-a-queue";
  auto host = startHost();
  ASSERT_EQ(exchange(*host, beginMessage(id)), json({{"ok", true}}));
  auto holder = holdLock(stagingFile(id));
  ASSERT_TRUE(lockedByAnother(stagingFile(id)));
  constexpr int kQueued = 50;
  std::string frames;
  for (int i = 0; i < kQueued; ++i) {
    frames += frame(chunkMessage(id, 0, "chunk " + std::to_string(i)).dump());
  }
  frames += frame(beginMessage("behind-the-queue").dump());
  ASSERT_TRUE(host->writeStdin(frames));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
  };
  for (int i = 0; i < kQueued; ++i) {
    const auto reply = readFrame(*host, left());
    ASSERT_TRUE(reply.has_value()) << "no answer to message " << i << " in time";
    EXPECT_EQ(json::parse(*reply), failure(kBusy)) << i;
  }
  const auto begun = readFrame(*host, left());
  ASSERT_TRUE(begun.has_value()) << "the other transfer's begin was not answered in time";
  EXPECT_EQ(json::parse(*begun), json({{"ok", true}}));
  EXPECT_EQ(fs::file_size(stagingFile(id)), 0U);

  // Once the holder is gone the transfer goes on.
  holder.reset();
  EXPECT_EQ(exchange(*host, chunkMessage(id, 0, "abc")), json({{"ok", true}, {"written", 3}}));
  expectCleanEnd(*host);
}

// The browser closes the input while a chunk waits for a held lock: the host
// gives the chunk up at once and ends. Had it waited on, it would have taken
// the lock as soon as the holder let go and written the chunk.
TEST_F(ZipPressure, ClosedInputEndsTheWaitForALock) {
  const std::string id = "held-at-close";
  std::mt19937_64 random(43);
  auto host = startHost();
  ASSERT_EQ(exchange(*host, beginMessage(id)), json({{"ok", true}}));
  auto holder = holdLock(stagingFile(id));
  ASSERT_TRUE(lockedByAnother(stagingFile(id)));
  ASSERT_TRUE(host->writeStdin(frame(chunkMessage(id, 0, randomBytes(4096, random)).dump())));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the host is waiting now
  const auto closed = std::chrono::steady_clock::now();
  host->closeStdin();
  auto status = host->wait(std::chrono::milliseconds(700));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count();
  holder.reset();  // the lock is free again before the host's patience ends
  if (!status) {
    status = host->wait(std::chrono::seconds(20));
  }
  EXPECT_EQ(status, std::optional<int>(0));
  std::cout << "host ended " << seconds << " s after its input closed\n";
  EXPECT_EQ(fs::file_size(stagingFile(id)), 0U) << "the abandoned chunk was written";
}

// A begin removes staging files that no message has touched for a day; a
// younger one, one that a message touched since, and one whose lock another
// process holds stay.
TEST_F(ZipPressure, BeginRemovesStagingFilesLeftBehindForADay) {
  auto host = startHost();
  const std::vector<std::string> ids = {"left-behind", "left-but-locked", "young", "touched"};
  for (const auto& id : ids) {
    ASSERT_EQ(exchange(*host, beginMessage(id)), json({{"ok", true}}));
    ASSERT_EQ(exchange(*host, chunkMessage(id, 0, "abc")), json({{"ok", true}, {"written", 3}}));
  }
  makeOlder(stagingFile("left-behind"), std::chrono::hours(25));
  makeOlder(stagingFile("left-but-locked"), std::chrono::hours(25));
  makeOlder(stagingFile("young"), std::chrono::hours(23));
  makeOlder(stagingFile("touched"), std::chrono::hours(25));
  // A refused chunk is a message of the transfer too.
  EXPECT_EQ(exchange(*host, chunkMessage("touched", 0, "abc")),
            failure("ZIP chunk offset mismatch (expected 3, got 0)."));
  auto holder = holdLock(stagingFile("left-but-locked"));
  ASSERT_TRUE(lockedByAnother(stagingFile("left-but-locked")));

  ASSERT_EQ(exchange(*host, beginMessage("new")), json({{"ok", true}}));
  EXPECT_EQ(filesUnder(stagingDir()), (std::vector<std::string>{"left-but-locked.part", "new.part",
                                                                "touched.part", "young.part"}));
  holder.reset();
  ASSERT_EQ(exchange(*host, beginMessage("newer")), json({{"ok", true}}));
  EXPECT_EQ(filesUnder(stagingDir()),
            (std::vector<std::string>{"new.part", "newer.part", "touched.part", "young.part"}));
  expectCleanEnd(*host);
}

}  // namespace
}  // namespace kuv::test
