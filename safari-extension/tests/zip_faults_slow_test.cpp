// Archive transfers under bad input and faults, through the real
// kuv-extension-host: concurrent appenders, a host killed while it copies an
// archive into Downloads, a Downloads folder that is read-only or full, and
// frames or messages that are broken in every way a script or a browser can
// break them. Mounts are made inside a private mount namespace (unshare -m)
// that only the host under test sees; they need root, which the test suite
// has inside its loopback-only namespace.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <limits>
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

std::string mismatch(std::int64_t expected, const std::string& got) {
  return "ZIP chunk offset mismatch (expected " + std::to_string(expected) + ", got " + got + ").";
}

// A failure reply whose error is a sentence for the user.
void expectErrorSentence(const json& reply) {
  ASSERT_TRUE(reply.is_object()) << reply;
  EXPECT_EQ(reply.value("ok", true), false) << reply;
  const std::string error = reply.value("error", "");
  ASSERT_FALSE(error.empty()) << reply;
  EXPECT_EQ(error.back(), '.') << reply;
}

// The host's own mount namespace; the test process's mounts stay untouched.
constexpr const char* kUnshare = "/usr/bin/unshare";

class ZipFaults : public ZipSandbox {
 protected:
  // A host whose Downloads is `mountCommand` applied inside its own mount
  // namespace; "$0" in the command is Downloads.
  [[nodiscard]] std::unique_ptr<Subprocess> hostWithMount(const std::string& mountCommand) const {
    return startHost(
        {kUnshare, "-m", "sh", "-c", mountCommand + " && exec \"$1\"", downloads().string()});
  }
};

// Two hosts send different chunks at the offset both believe is next; the
// staging file's lock lets one of them land and the other is told the new
// size. The archive is exactly the chunks that were accepted.
TEST_F(ZipFaults, TwoHostsAppendingAtOnceLandOneChunkPerOffset) {
  std::filesystem::create_directories(downloads());
  const std::string id = "shared-transfer";
  auto first = startHost();
  auto second = startHost();
  ASSERT_EQ(exchange(*first, beginMessage(id)), json({{"ok", true}}));
  std::mt19937_64 random(20240611);
  std::string accepted;
  int firstWins = 0;
  int secondWins = 0;
  for (int round = 0; round < 60; ++round) {
    const auto offset = static_cast<std::int64_t>(accepted.size());
    // Different sizes, so that two chunks landing at one offset would show.
    const std::string a = randomBytes(48 * 1024 + static_cast<std::size_t>(round), random);
    const std::string b = randomBytes(32 * 1024 + static_cast<std::size_t>(round) * 3, random);
    ASSERT_TRUE(first->writeStdin(frame(chunkMessage(id, offset, a).dump())));
    ASSERT_TRUE(second->writeStdin(frame(chunkMessage(id, offset, b).dump())));
    const auto replyA = readFrame(*first, std::chrono::seconds(60));
    const auto replyB = readFrame(*second, std::chrono::seconds(60));
    ASSERT_TRUE(replyA && replyB);
    const json ra = json::parse(*replyA);
    const json rb = json::parse(*replyB);
    const bool aLanded = ra.value("ok", false);
    const bool bLanded = rb.value("ok", false);
    ASSERT_FALSE(aLanded && bLanded) << "round " << round << ": both chunks landed";
    ASSERT_TRUE(aLanded || bLanded) << "round " << round << ": " << ra << " " << rb;
    const std::string& landed = aLanded ? a : b;
    const json& loser = aLanded ? rb : ra;
    EXPECT_EQ((aLanded ? ra : rb), json({{"ok", true}, {"written", landed.size()}}));
    EXPECT_EQ(loser, failure(mismatch(offset + static_cast<std::int64_t>(landed.size()),
                                      std::to_string(offset))));
    accepted += landed;
    (aLanded ? firstWins : secondWins) += 1;
  }
  EXPECT_EQ(readFile(stagingFile(id)), accepted);
  const json done =
      exchange(*second, finishMessage(id, static_cast<std::int64_t>(accepted.size())));
  ASSERT_EQ(done.value("ok", false), true) << done;
  EXPECT_EQ(readFile(done.value("savedPath", "")), accepted);
  EXPECT_EQ(filesUnder(downloads()), std::vector<std::string>{"KUV-images.zip"});
  EXPECT_TRUE(filesUnder(stagingDir()).empty());
  expectCleanEnd(*first);
  expectCleanEnd(*second);
  // Not an assertion of fairness, only a note of what the rounds exercised.
  std::cout << "first host won " << firstWins << " rounds, second " << secondWins << "\n";
}

// Downloads on another file system (a folder of /dev/shm bound over it in the
// host's own mount namespace) makes finishing a copy. The host is killed
// while it copies: Downloads then holds nothing or the whole archive, never a
// part of it or a temporary file, and the staging file is whole when nothing
// was saved.
TEST_F(ZipFaults, KilledWhileCopyingIntoDownloadsLeavesNoPartialFile) {
  std::filesystem::create_directories(downloads());
  const ShmFolder scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::filesystem::path& elsewhere = scratch.path();

  const std::string id = "killed-finish";
  std::mt19937_64 random(99);
  const std::string archive = randomBytes(96 * 1024 * 1024, random);
  {
    auto host = startHost();
    stageArchive(*host, id, archive, 2 * 1024 * 1024);
    expectCleanEnd(*host);
  }
  struct stat stagingInfo {};
  struct stat elsewhereInfo {};
  ASSERT_EQ(::stat(stagingDir().c_str(), &stagingInfo), 0);
  ASSERT_EQ(::stat(elsewhere.c_str(), &elsewhereInfo), 0);
  ASSERT_NE(stagingInfo.st_dev, elsewhereInfo.st_dev) << "the copy path needs two file systems";

  int killedMidCopy = 0;
  for (int attempt = 0; attempt < 20 && killedMidCopy < 3; ++attempt) {
    auto host = startHost({kUnshare, "-m", "sh", "-c", "mount --bind \"$0\" \"$1\" && exec \"$2\"",
                           elsewhere.string(), downloads().string()});
    ASSERT_NE(host, nullptr) << kUnshare << " cannot be started";
    // A harmless message first: the mount has been made and the host runs.
    ASSERT_EQ(exchange(*host, {{"action", "kuv-safari-zip-abort"}, {"transferId", "none"}}),
              json({{"ok", true}}))
        << "unshare or mount was refused: " << host->stderrText();
    const auto before = writtenBytes(host->pid());
    ASSERT_TRUE(before.has_value());
    ASSERT_TRUE(host->writeStdin(
        frame(finishMessage(id, static_cast<std::int64_t>(archive.size())).dump())));
    // Kill once a quarter of the archive has been copied.
    bool killed = false;
    for (;;) {
      const auto now = writtenBytes(host->pid());
      if (!now) {
        break;  // the host has ended: it finished before it could be caught
      }
      if (*now - *before >= static_cast<std::int64_t>(archive.size() / 4)) {
        host->sendSignal(SIGKILL);
        const auto after = host->wait(std::chrono::seconds(20));
        ASSERT_EQ(after, std::optional<int>(128 + SIGKILL));
        killed = *now - *before < static_cast<std::int64_t>(archive.size());
        break;
      }
      if (!host->stdoutSilentFor(std::chrono::milliseconds(0))) {
        break;  // replied: the copy was done before a quarter was seen
      }
    }
    const auto saved = filesUnder(elsewhere);
    std::vector<std::string> hidden;
    for (const auto& entry : std::filesystem::directory_iterator(elsewhere)) {
      hidden.push_back(entry.path().filename().string());
    }
    if (saved.empty()) {
      EXPECT_TRUE(hidden.empty()) << hidden.front();
      ASSERT_EQ(std::filesystem::file_size(stagingFile(id)), archive.size());
    } else {
      ASSERT_EQ(saved, std::vector<std::string>{"KUV-images.zip"});
      EXPECT_EQ(hidden.size(), 1U);
      EXPECT_EQ(readFile(elsewhere / "KUV-images.zip"), archive);
      // Saved: the next attempt needs the transfer again.
      std::filesystem::remove(elsewhere / "KUV-images.zip");
      if (!std::filesystem::exists(stagingFile(id))) {
        auto again = startHost();
        stageArchive(*again, id, archive, 2 * 1024 * 1024);
        expectCleanEnd(*again);
      }
    }
    if (killed) {
      ++killedMidCopy;
    }
    if (!killed) {
      host->sendSignal(SIGKILL);
      (void)host->wait(std::chrono::seconds(20));
    }
  }
  EXPECT_GT(killedMidCopy, 0) << "no kill landed while the archive was being copied";
  std::cout << killedMidCopy << " kills landed while the archive was being copied\n";
}

struct UnwritableDownloads {
  const char* name;
  const char* mountCommand;  // "$0" is Downloads
};

// Finishing into a Downloads folder that cannot take the archive fails with a
// sentence and keeps the staging file whole; once Downloads is writable
// again the same transfer finishes.
TEST_F(ZipFaults, ReadOnlyOrFullDownloadsKeepsTheStagingFile) {
  const UnwritableDownloads cases[] = {
      {"read-only bind", "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\""},
      {"read-only tmpfs", "mount -t tmpfs -o ro,size=16m tmpfs \"$0\""},
      {"full tmpfs", "mount -t tmpfs -o size=256k tmpfs \"$0\""},
  };
  std::mt19937_64 random(5);
  const std::string archive = randomBytes(1024 * 1024 + 17, random);
  std::filesystem::create_directories(downloads());
  // Root ignores modes; the mounts are what makes the folder unwritable.
  std::filesystem::permissions(downloads(), std::filesystem::perms(0555));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "unwritable-" + std::to_string(n++);
    {
      auto host = startHost();
      stageArchive(*host, id, archive, 256 * 1024);
      expectCleanEnd(*host);
    }
    auto host = hostWithMount(c.mountCommand);
    ASSERT_NE(host, nullptr) << kUnshare << " cannot be started";
    const json reply =
        exchange(*host, finishMessage(id, static_cast<std::int64_t>(archive.size())));
    ASSERT_FALSE(reply.is_null()) << "unshare or mount was refused: " << host->stderrText();
    expectErrorSentence(reply);
    std::cout << c.name << ": " << reply.value("error", "") << "\n";
    EXPECT_EQ(readFile(stagingFile(id)), archive);
    expectCleanEnd(*host);
    EXPECT_TRUE(filesUnder(downloads()).empty());
  }
  std::filesystem::permissions(downloads(), std::filesystem::perms(0755));
  auto host = startHost();
  for (int i = 0; i < n; ++i) {
    const std::string id = "unwritable-" + std::to_string(i);
    const json reply =
        exchange(*host, finishMessage(id, static_cast<std::int64_t>(archive.size())));
    ASSERT_EQ(reply.value("ok", false), true) << reply;
    EXPECT_EQ(readFile(reply.value("savedPath", "")), archive);
    EXPECT_FALSE(std::filesystem::exists(stagingFile(id)));
  }
  EXPECT_EQ(filesUnder(downloads()).size(), static_cast<std::size_t>(n));
  expectCleanEnd(*host);
}

// The 4-byte little-endian length of a frame, without a body.
std::string lengthField(std::uint32_t n) {
  return {static_cast<char>(n & 0xffU), static_cast<char>((n >> 8U) & 0xffU),
          static_cast<char>((n >> 16U) & 0xffU), static_cast<char>((n >> 24U) & 0xffU)};
}

struct BrokenFrame {
  const char* name;
  std::string bytes;
};

// A frame that is cut short, announces more than 4 MiB, or announces
// nothing ends the connection: status 0, no reply to it or to what follows.
TEST_F(ZipFaults, BrokenFramesEndTheProgramQuietly) {
  const std::string next = frame(beginMessage("after").dump());
  const BrokenFrame cases[] = {
      {"truncated body", lengthField(100) + std::string(10, '{')},
      {"truncated length field", std::string("\x10\x00", 2)},
      {"length above 4 MiB", lengthField(4'194'305) + next},
      {"largest length field", lengthField(0xffffffffU) + next},
      {"length 0", lengthField(0) + next},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = startHost();
    ASSERT_EQ(exchange(*host, beginMessage("before")), json({{"ok", true}}));
    ASSERT_TRUE(host->writeStdin(c.bytes));
    expectCleanEnd(*host);
    EXPECT_FALSE(std::filesystem::exists(stagingFile("after")));
  }
}

// Bodies that are no JSON text, or no UTF-8, are answered and the
// connection goes on.
TEST_F(ZipFaults, UndecodableBodiesAreAnsweredAndTheLoopGoesOn) {
  const std::string bodies[] = {
      "not json",
      "{",
      R"({"action":"kuv-safari-zip-begin","transferId":"x"} trailing)",
      R"({"action":"kuv-safari-zip-begin","transferId":"x",})",
      "[1,2",
      "[]",
      "42",
      "\"kuv-safari-zip-begin\"",
      std::string(R"({"action":"kuv-safari-zip-begin","transferId":"a)") + "\xff" + "\"}",
      std::string(R"({"action":"kuv-safari-zip-begin","transferId":"a)") + "\xc0\xaf" + "\"}",
      std::string(R"({"action":"kuv-safari-zip-begin","transferId":"a)") + "\xed\xa0\x80" + "\"}",
      std::string(R"({"action":"kuv-safari-zip-begin","transferId":"a)") + "\xe2\x82" + "\"}",
      std::string(R"({"action":"kuv-safari-zip-begin","transferId":"a"})") + "\x80",
  };
  auto host = startHost();
  for (const auto& body : bodies) {
    SCOPED_TRACE(testing::PrintToString(body));
    EXPECT_EQ(exchangeRaw(*host, body), failure("Invalid Safari native message."));
  }
  EXPECT_TRUE(filesUnder(stagingDir()).empty());
  EXPECT_EQ(exchange(*host, beginMessage("still-served")), json({{"ok", true}}));
  expectCleanEnd(*host);
}

// Chunks with bad data or a wrong offset are refused with their sentence and
// leave the staging file as it was.
TEST_F(ZipFaults, RefusedChunksChangeNothingOnDisk) {
  const std::string id = "refused";
  const std::string firstBytes = "first chunk of the archive";
  auto host = startHost();
  ASSERT_EQ(exchange(*host, beginMessage(id)), json({{"ok", true}}));
  ASSERT_EQ(exchange(*host, chunkMessage(id, 0, firstBytes)),
            json({{"ok", true}, {"written", firstBytes.size()}}));
  const auto size = static_cast<std::int64_t>(firstBytes.size());
  const std::string good = base64Encode("more bytes!!");

  const std::string badData[] = {
      good + " ",  " " + good,    good.substr(0, 4) + "\n" + good.substr(4),
      good + "\n", good + "\r\n", good.substr(0, 8) + "\t" + good.substr(8),
      "bW9yZQ",    "bW9y-_==",    good.substr(0, 4) + "=" + good.substr(5),
  };
  for (const auto& data : badData) {
    SCOPED_TRACE(testing::PrintToString(data));
    const json message = {
        {"action", "kuv-safari-zip-chunk"}, {"transferId", id}, {"offset", size}, {"data", data}};
    EXPECT_EQ(exchange(*host, message), failure("Invalid ZIP chunk."));
    EXPECT_EQ(readFile(stagingFile(id)), firstBytes);
  }

  struct Offset {
    json value;
    std::string named;
  };
  const Offset offsets[] = {
      {-1, "-1"},
      {-size, std::to_string(-size)},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::uint64_t>::max(), "9223372036854775807"},
      {1e300, "9223372036854775807"},
      {-1e300, "-9223372036854775808"},
      {"-5", "-5"},
      {"4294967296", "4294967296"},
      {size + 1, std::to_string(size + 1)},
  };
  for (const auto& o : offsets) {
    SCOPED_TRACE(o.value.dump());
    const json message = {{"action", "kuv-safari-zip-chunk"},
                          {"transferId", id},
                          {"offset", o.value},
                          {"data", good}};
    EXPECT_EQ(exchange(*host, message), failure(mismatch(size, o.named)));
    EXPECT_EQ(readFile(stagingFile(id)), firstBytes);
  }
  // The refused chunk, sent again at the right offset, lands.
  EXPECT_EQ(exchange(*host, chunkMessage(id, size, "more bytes!!")),
            json({{"ok", true}, {"written", 12}}));
  EXPECT_EQ(readFile(stagingFile(id)), firstBytes + "more bytes!!");
  expectCleanEnd(*host);
}

// A long id is cut to its first 96 characters (not bytes); an id with no
// letter, number, "-" or "_" is no id.
TEST_F(ZipFaults, TransferIdsAreCutOrRefused) {
  std::string longId;
  for (int i = 0; i < 250; ++i) {
    longId +=
        "\xc3\xa9"
        "a.b";  // "é", "a", a dot that is dropped, "b"
  }
  longId += std::string(1000 - 250 * 4, 'z');
  std::string kept;
  for (int i = 0; i < 32; ++i) {
    kept +=
        "\xc3\xa9"
        "ab";
  }
  auto host = startHost();
  ASSERT_EQ(exchange(*host, beginMessage(longId)), json({{"ok", true}}));
  EXPECT_EQ(filesUnder(stagingDir()), std::vector<std::string>{kept + ".part"});
  // Both the long id and its first 96 characters name the same transfer.
  EXPECT_EQ(exchange(*host, chunkMessage(longId, 0, "abc")), json({{"ok", true}, {"written", 3}}));
  EXPECT_EQ(exchange(*host, chunkMessage(kept, 3, "def")), json({{"ok", true}, {"written", 3}}));
  EXPECT_EQ(readFile(stagingFile(kept)), "abcdef");

  const std::string punctuation = "!?.,;:'\"()[]{}<>/\\@#$%^&*+=~` \t\n";
  EXPECT_EQ(exchange(*host, beginMessage(punctuation)), failure("Invalid ZIP transfer ID."));
  EXPECT_EQ(exchange(*host, finishMessage(punctuation, 0)), failure("Invalid ZIP transfer ID."));
  EXPECT_EQ(exchange(*host, chunkMessage(punctuation, 0, "abc")), failure("Invalid ZIP chunk."));
  EXPECT_EQ(exchange(*host, {{"action", "kuv-safari-zip-abort"}, {"transferId", punctuation}}),
            json({{"ok", true}}));
  EXPECT_EQ(filesUnder(stagingDir()), std::vector<std::string>{kept + ".part"});
  expectCleanEnd(*host);
}

}  // namespace
}  // namespace kuv::test
