// How to run (from the repository root, after building this target):
//   cmake --build --preset default --target kuv-bench-safari-extension-zip
//   ./scripts/in-private-net.sh build/bench/kuv-bench-safari-extension-zip
// Flags (defaults): --mib 1024 --small-mib 256 --rounds 3 --chunk BYTES
//
// Sends an archive of random bytes through kuv-extension-host as a script
// does (begin, base64 chunks one reply at a time, finish with totalBytes)
// and, in alternating rounds, pipes the very same base64 chunks through
// `base64 -d` appending to a file: once with one process per chunk (as a
// browser may start one host per message) and once with one process for all
// chunks. Staging folder and Downloads lie on one file system under /var/tmp,
// so finishing is a rename. Prints wall and CPU time, throughput, the ratios
// against both floors and the host's peak RSS for a small and the large
// archive (it must stay at a few chunks whatever the size).
//
// A chunk is as large as a frame allows: a frame body holds at most
// 4,194,304 bytes, so a chunk carries a multiple of 3 bytes whose base64 text
// and the message around it fit in one frame (3,145,536 bytes by default).
#include <fcntl.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.hpp"
#include "platform/file_descriptor.hpp"
#include "platform/full_write.hpp"
#include "platform/native_messaging.hpp"
#include "support/test_data.hpp"

namespace {

namespace bench = kuv::bench;
namespace platform = kuv::platform;

namespace fs = std::filesystem;

constexpr std::size_t kMaxFrameBody = platform::kMaxInboundMessageBytes;
constexpr std::size_t kMessageRoom = 256;  // the JSON around the data
const char* const kTransferId = "bench-transfer";

// Neither the host nor `base64 -d` is to reach a display or a session bus.
const std::vector<std::string> kDroppedVariables = {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};

// The archive as the script sends it: base64 text per chunk. Only the last
// chunk may be shorter (and padded), so the chunks' concatenation is the
// base64 text of the whole archive.
struct Archive {
  std::uint64_t bytes = 0;
  std::vector<std::string> chunks;
};

Archive makeArchive(std::uint64_t bytes, std::size_t chunkBytes) {
  Archive archive;
  archive.bytes = bytes;
  std::mt19937_64 random(std::random_device{}());
  std::string raw(chunkBytes, '\0');
  for (std::uint64_t done = 0; done < bytes;) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunkBytes, bytes - done));
    bench::fillRandom(raw.data(), n, random);
    archive.chunks.push_back(kuv::test::base64Encode(std::string_view(raw.data(), n)));
    done += n;
  }
  return archive;
}

// A chunk message is written from its parts with one writev(2), so that the
// megabytes of base64 text are not copied once more on their way out.
bool writeAllParts(int fd, std::vector<iovec> parts) {
  std::size_t at = 0;
  while (at < parts.size()) {
    const ssize_t n = ::writev(fd, parts.data() + at, static_cast<int>(parts.size() - at));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    auto done = static_cast<std::size_t>(n);
    while (at < parts.size() && done >= parts[at].iov_len) {
      done -= parts[at].iov_len;
      ++at;
    }
    if (at < parts.size()) {
      parts[at].iov_base = static_cast<char*>(parts[at].iov_base) + done;
      parts[at].iov_len -= done;
    }
  }
  return true;
}

fs::path floorFile(const bench::Workspace& w) {
  return w.root() / "floor" / "archive.zip";
}

std::string chunkMessagePrefix(std::uint64_t offset) {
  return std::string(R"({"action":"kuv-safari-zip-chunk","transferId":")") + kTransferId +
         R"(","offset":)" + std::to_string(offset) + R"(,"data":")";
}

nlohmann::json expectOk(int fd, const char* what) {
  auto reply = bench::readJsonFrame(fd);
  if (!reply || !reply->is_object() || reply->value("ok", false) != true) {
    bench::fail(std::string("host failed at ") + what + ": " +
                (reply ? reply->dump() : "no reply"));
  }
  return *reply;
}

// One transfer through one host process, a reply awaited before each next
// message. The saved file's path comes back in `saved`.
bench::Usage runHost(const bench::Workspace& w, const Archive& archive, fs::path& saved) {
  bench::Usage usage;
  const auto start = bench::Clock::now();
  bench::Child host = bench::Child::spawn(
      {KUV_EXTENSION_HOST_PATH}, bench::childEnvironment(w.variables(), kDroppedVariables));
  const auto send = [&](const std::string& body) {
    if (!platform::writeAll(host.in(), platform::lengthPrefix(body.size()) + body)) {
      bench::fail("host closed its input");
    }
  };
  send(std::string(R"({"action":"kuv-safari-zip-begin","transferId":")") + kTransferId + "\"}");
  expectOk(host.out(), "begin");
  std::uint64_t offset = 0;
  static const std::string kSuffix = "\"}";
  for (const auto& chunk : archive.chunks) {
    const std::string prefix = chunkMessagePrefix(offset);
    const std::size_t size = prefix.size() + chunk.size() + kSuffix.size();
    if (size > kMaxFrameBody) {
      bench::fail("a chunk does not fit in one frame");
    }
    const std::string header = platform::lengthPrefix(size);
    if (!writeAllParts(host.in(), {{const_cast<char*>(header.data()), header.size()},
                                   {const_cast<char*>(prefix.data()), prefix.size()},
                                   {const_cast<char*>(chunk.data()), chunk.size()},
                                   {const_cast<char*>(kSuffix.data()), kSuffix.size()}})) {
      bench::fail("host closed its input");
    }
    const auto reply = expectOk(host.out(), "a chunk");
    offset += reply.value("written", std::uint64_t{0});
  }
  send(nlohmann::json{{"action", "kuv-safari-zip-finish"},
                      {"transferId", kTransferId},
                      {"totalBytes", archive.bytes},
                      {"filename", "bench.zip"}}
           .dump());
  const auto finished = expectOk(host.out(), "finish");
  usage.peakKiB = bench::peakResidentKiB(host.pid());
  host.closeIn();
  host.closeOut();
  usage.cpu += host.reap("a child");
  usage.wall = bench::secondsSince(start);
  if (offset != archive.bytes || finished.value("bytes", std::uint64_t{0}) != archive.bytes) {
    bench::fail("the host saved " + finished.dump() + " for " + std::to_string(archive.bytes) +
                " bytes");
  }
  saved = finished.value("savedPath", std::string());
  return usage;
}

platform::FileDescriptor openFloorFile(const bench::Workspace& w) {
  platform::FileDescriptor fd(
      ::open(floorFile(w).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    bench::fail("cannot create " + floorFile(w).string());
  }
  return fd;
}

// One `base64 -d` per chunk, one after the other, each appending its bytes.
bench::Usage runFloorPerChunk(const bench::Workspace& w, const Archive& archive) {
  bench::Usage usage;
  const auto start = bench::Clock::now();
  platform::FileDescriptor out = openFloorFile(w);
  for (const auto& chunk : archive.chunks) {
    bench::Child decoder = bench::Child::spawn(
        {"base64", "-d"}, bench::childEnvironment({}, kDroppedVariables), out.get());
    if (!platform::writeAll(decoder.in(), chunk)) {
      bench::fail("base64 closed its input");
    }
    usage.peakKiB = std::max(usage.peakKiB, bench::peakResidentKiB(decoder.pid()));
    decoder.closeIn();
    usage.cpu += decoder.reap("a child");
  }
  // Closed inside the time: closing a truncated file may start its writeback.
  (void)out.close();
  usage.wall = bench::secondsSince(start);
  return usage;
}

// One `base64 -d` for the concatenated chunks.
bench::Usage runFloorOneProcess(const bench::Workspace& w, const Archive& archive) {
  bench::Usage usage;
  const auto start = bench::Clock::now();
  platform::FileDescriptor out = openFloorFile(w);
  bench::Child decoder = bench::Child::spawn(
      {"base64", "-d"}, bench::childEnvironment({}, kDroppedVariables), out.get());
  for (const auto& chunk : archive.chunks) {
    if (!platform::writeAll(decoder.in(), chunk)) {
      bench::fail("base64 closed its input");
    }
  }
  usage.peakKiB = bench::peakResidentKiB(decoder.pid());
  decoder.closeIn();
  usage.cpu += decoder.reap("a child");
  (void)out.close();
  usage.wall = bench::secondsSince(start);
  return usage;
}

}  // namespace

int main(int argc, char** argv) {
  bench::nameForFailures("zip bench");
  std::uint64_t mib = 1024;
  std::uint64_t smallMib = 256;
  std::uint64_t roundFlag = 3;
  std::uint64_t chunkFlag = (kMaxFrameBody - kMessageRoom) / 4 * 3;
  bench::readFlags(argc, argv,
                   {{"--mib", &mib},
                    {"--small-mib", &smallMib},
                    {"--rounds", &roundFlag},
                    {"--chunk", &chunkFlag}},
                   "--mib N --small-mib N --rounds N --chunk BYTES");
  const int roundCount = static_cast<int>(roundFlag);
  const auto chunkBytes = static_cast<std::size_t>(chunkFlag);
  const bench::Workspace w("kuv-zip-bench");
  fs::create_directories(w.root() / "floor");
  std::printf("kuv-extension-host ZIP transfer benchmark (work folder %s)\n", w.root().c_str());
  std::printf("chunk: %zu bytes (%zu bytes of base64 per frame); archives: %llu MiB and %llu MiB\n",
              chunkBytes, (chunkBytes + 2) / 3 * 4, static_cast<unsigned long long>(smallMib),
              static_cast<unsigned long long>(mib));

  fs::path saved;
  long smallPeakKiB = 0;
  {
    const Archive small = makeArchive(smallMib * bench::kMiB, chunkBytes);
    smallPeakKiB = runHost(w, small, saved).peakKiB;
    fs::remove(saved);
  }

  const Archive archive = makeArchive(mib * bench::kMiB, chunkBytes);
  bench::Series host;
  bench::Series perChunk;
  bench::Series oneProcess;
  for (int round = 0; round < roundCount; ++round) {
    // Each runs first in turn, so no one always meets a warm or cold moment.
    for (int k = 0; k < 3; ++k) {
      switch ((round + k) % 3) {
        case 0:
          host.add(runHost(w, archive, saved));
          break;
        case 1:
          perChunk.add(runFloorPerChunk(w, archive));
          break;
        default:
          oneProcess.add(runFloorOneProcess(w, archive));
          break;
      }
    }
    if (!fs::exists(saved) || !fs::exists(floorFile(w))) {
      bench::fail("a round left no archive to compare");
    }
    if (!bench::sameContents(saved, floorFile(w))) {
      bench::fail("the saved archive differs from base64 -d's output");
    }
    fs::remove(saved);
    fs::remove(floorFile(w));
  }

  const double megabytes = static_cast<double>(archive.bytes) / bench::kMiB;
  const auto line = [&](const char* name, const bench::Series& s) {
    const double wall = bench::median(s.wall);
    std::printf("%-34s %8.2f %8.2f %10.1f   wall s per round: %s\n", name, wall,
                bench::median(s.cpu), megabytes / wall, bench::twoDecimals(s.wall).c_str());
  };
  std::printf("\n%llu MiB, %zu chunks, %d rounds, medians:\n", static_cast<unsigned long long>(mib),
              archive.chunks.size(), roundCount);
  std::printf("%-34s %8s %8s %10s\n", "", "wall s", "CPU s", "MiB/s");
  line("kuv-extension-host", host);
  line("floor: base64 -d, one per chunk", perChunk);
  line("floor: base64 -d, one process", oneProcess);

  const double hostRate = megabytes / bench::median(host.wall);
  const double perChunkRate = megabytes / bench::median(perChunk.wall);
  const double oneRate = megabytes / bench::median(oneProcess.wall);
  std::printf(
      "\nthroughput host/floor (target >= 0.80): %.2f against one base64 per chunk, "
      "%.2f against one base64 process\n",
      hostRate / perChunkRate, hostRate / oneRate);
  std::printf("CPU host/floor: %.2f against one base64 per chunk, %.2f against one process\n",
              bench::median(host.cpu) / bench::median(perChunk.cpu),
              bench::median(host.cpu) / bench::median(oneProcess.cpu));
  std::printf(
      "host peak RSS: %.1f MiB for %llu MiB, %.1f MiB for %llu MiB (%.1f chunks of base64)\n",
      smallPeakKiB / 1024.0, static_cast<unsigned long long>(smallMib), host.peakKiB / 1024.0,
      static_cast<unsigned long long>(mib),
      host.peakKiB * 1024.0 / static_cast<double>((chunkBytes + 2) / 3 * 4));
  std::printf("base64 -d peak RSS: %.1f MiB per chunk process, %.1f MiB as one process\n",
              perChunk.peakKiB / 1024.0, oneProcess.peakKiB / 1024.0);

  return 0;
}
