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
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::size_t kMaxFrameBody = 4'194'304;
constexpr std::size_t kMessageRoom = 256;  // the JSON around the data
constexpr std::size_t kMiB = 1024 * 1024;
const char* const kTransferId = "bench-transfer";

// Removed on every way out: a round leaves a gigabyte or two behind.
fs::path workFolder;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "zip bench: %s\n", what.c_str());
  if (!workFolder.empty()) {
    std::error_code ec;
    fs::remove_all(workFolder, ec);
  }
  std::exit(1);
}

std::string base64(const unsigned char* bytes, std::size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v =
        (std::uint32_t{bytes[i]} << 16U) | (std::uint32_t{bytes[i + 1]} << 8U) | bytes[i + 2];
    out += kAlphabet[(v >> 18U) & 63U];
    out += kAlphabet[(v >> 12U) & 63U];
    out += kAlphabet[(v >> 6U) & 63U];
    out += kAlphabet[v & 63U];
  }
  if (i < n) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16U;
    if (i + 1 < n) {
      v |= std::uint32_t{bytes[i + 1]} << 8U;
    }
    out += kAlphabet[(v >> 18U) & 63U];
    out += kAlphabet[(v >> 12U) & 63U];
    out += i + 1 < n ? kAlphabet[(v >> 6U) & 63U] : '=';
    out += '=';
  }
  return out;
}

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
  std::vector<unsigned char> raw(chunkBytes);
  for (std::uint64_t done = 0; done < bytes;) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunkBytes, bytes - done));
    for (std::size_t i = 0; i < n; i += 8) {
      const std::uint64_t word = random();
      std::memcpy(raw.data() + i, &word, std::min<std::size_t>(8, n - i));
    }
    archive.chunks.push_back(base64(raw.data(), n));
    done += n;
  }
  return archive;
}

bool writeAll(int fd, std::vector<iovec> parts) {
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

bool writeAll(int fd, std::string_view bytes) {
  return writeAll(fd, {{const_cast<char*>(bytes.data()), bytes.size()}});
}

bool readExactly(int fd, char* buffer, std::size_t n) {
  std::size_t held = 0;
  while (held < n) {
    const ssize_t got = ::read(fd, buffer + held, n - held);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return false;
    }
    held += static_cast<std::size_t>(got);
  }
  return true;
}

std::string lengthPrefix(std::size_t n) {
  return {static_cast<char>(n & 0xffU), static_cast<char>((n >> 8U) & 0xffU),
          static_cast<char>((n >> 16U) & 0xffU), static_cast<char>((n >> 24U) & 0xffU)};
}

std::optional<nlohmann::json> readReply(int fd) {
  unsigned char header[4];
  if (!readExactly(fd, reinterpret_cast<char*>(header), 4)) {
    return std::nullopt;
  }
  const std::uint32_t n = header[0] | (std::uint32_t{header[1]} << 8U) |
                          (std::uint32_t{header[2]} << 16U) | (std::uint32_t{header[3]} << 24U);
  std::string body(n, '\0');
  if (!readExactly(fd, body.data(), n)) {
    return std::nullopt;
  }
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded()) {
    return std::nullopt;
  }
  return parsed;
}

// A child with its stdin on a pipe of ours; stdout goes to `out` (a file or
// a pipe of ours).
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;  // our end of its stdout when it is a pipe
};

Child spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            int stdoutFd) {
  int in[2];
  int out[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0 || (stdoutFd < 0 && ::pipe2(out, O_CLOEXEC) != 0)) {
    die("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, stdoutFd < 0 ? out[1] : stdoutFd, 1);
  std::vector<char*> args;
  for (const auto& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto name = entry.substr(0, entry.find('='));
    if (env.count(name) == 0 && name != "DISPLAY" && name != "DBUS_SESSION_BUS_ADDRESS") {
      envText.push_back(entry);
    }
  }
  for (const auto& [name, value] : env) {
    envText.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  for (auto& entry : envText) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  Child child;
  if (posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
    die("cannot start " + argv[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  child.in = in[1];
  if (stdoutFd < 0) {
    ::close(out[1]);
    child.out = out[0];
  }
  return child;
}

// The child's own peak RSS (VmHWM) in KiB, read while it runs: wait4's
// ru_maxrss would also count this process's memory after posix_spawn.
long peakResidentKiB(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE* status = std::fopen(path.c_str(), "r");
  if (status == nullptr) {
    return -1;
  }
  long kib = -1;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) {
      break;
    }
  }
  std::fclose(status);
  return kib;
}

struct Usage {
  double wall = 0;  // seconds
  double cpu = 0;   // user + system seconds of the child processes
  long peakKiB = 0;
};

// Waits for the child and adds its CPU time.
void reap(const Child& child, Usage& usage) {
  int status = 0;
  rusage resources{};
  while (::wait4(child.pid, &status, 0, &resources) < 0) {
    if (errno != EINTR) {
      die("wait4 failed");
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die("a child ended with status " + std::to_string(status));
  }
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  usage.cpu += seconds(resources.ru_utime) + seconds(resources.ru_stime);
}

struct Workspace {
  fs::path root;
  fs::path home;
  fs::path downloads;
  fs::path cache;
  fs::path config;
  fs::path floorFile;

  std::map<std::string, std::string> environment() const {
    return {{"HOME", home.string()},
            {"XDG_CONFIG_HOME", config.string()},
            {"XDG_CACHE_HOME", cache.string()},
            {"TMPDIR", (root / "tmp").string()}};
  }
};

Workspace makeWorkspace() {
  char pattern[] = "/var/tmp/kuv-zip-bench.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    die("cannot create a folder under /var/tmp");
  }
  Workspace w;
  w.root = pattern;
  workFolder = w.root;
  w.home = w.root / "home";
  w.downloads = w.home / "Downloads";
  w.cache = w.root / "cache";
  w.config = w.root / "config";
  w.floorFile = w.root / "floor" / "archive.zip";
  for (const auto& dir : {w.downloads, w.cache, w.config, w.root / "tmp", w.root / "floor"}) {
    fs::create_directories(dir);
  }
  FILE* dirs = std::fopen((w.config / "user-dirs.dirs").c_str(), "w");
  if (dirs == nullptr) {
    die("cannot write user-dirs.dirs");
  }
  std::fputs("XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", dirs);
  std::fclose(dirs);
  return w;
}

std::string chunkMessagePrefix(std::uint64_t offset) {
  return std::string(R"({"action":"kuv-safari-zip-chunk","transferId":")") + kTransferId +
         R"(","offset":)" + std::to_string(offset) + R"(,"data":")";
}

nlohmann::json expectOk(int fd, const char* what) {
  auto reply = readReply(fd);
  if (!reply || !reply->is_object() || reply->value("ok", false) != true) {
    die(std::string("host failed at ") + what + ": " + (reply ? reply->dump() : "no reply"));
  }
  return *reply;
}

// One transfer through one host process, a reply awaited before each next
// message. The saved file's path comes back in `saved`.
Usage runHost(const Workspace& w, const Archive& archive, fs::path& saved) {
  Usage usage;
  const auto start = Clock::now();
  Child host = spawn({KUV_EXTENSION_HOST_PATH}, w.environment(), -1);
  const auto send = [&](const std::string& body) {
    if (!writeAll(host.in, lengthPrefix(body.size()) + body)) {
      die("host closed its input");
    }
  };
  send(std::string(R"({"action":"kuv-safari-zip-begin","transferId":")") + kTransferId + "\"}");
  expectOk(host.out, "begin");
  std::uint64_t offset = 0;
  static const std::string kSuffix = "\"}";
  for (const auto& chunk : archive.chunks) {
    const std::string prefix = chunkMessagePrefix(offset);
    const std::size_t size = prefix.size() + chunk.size() + kSuffix.size();
    if (size > kMaxFrameBody) {
      die("a chunk does not fit in one frame");
    }
    const std::string header = lengthPrefix(size);
    if (!writeAll(host.in, {{const_cast<char*>(header.data()), header.size()},
                            {const_cast<char*>(prefix.data()), prefix.size()},
                            {const_cast<char*>(chunk.data()), chunk.size()},
                            {const_cast<char*>(kSuffix.data()), kSuffix.size()}})) {
      die("host closed its input");
    }
    const auto reply = expectOk(host.out, "a chunk");
    offset += reply.value("written", std::uint64_t{0});
  }
  send(nlohmann::json{{"action", "kuv-safari-zip-finish"},
                      {"transferId", kTransferId},
                      {"totalBytes", archive.bytes},
                      {"filename", "bench.zip"}}
           .dump());
  const auto finished = expectOk(host.out, "finish");
  usage.peakKiB = peakResidentKiB(host.pid);
  ::close(host.in);
  ::close(host.out);
  reap(host, usage);
  usage.wall = std::chrono::duration<double>(Clock::now() - start).count();
  if (offset != archive.bytes || finished.value("bytes", std::uint64_t{0}) != archive.bytes) {
    die("the host saved " + finished.dump() + " for " + std::to_string(archive.bytes) + " bytes");
  }
  saved = finished.value("savedPath", std::string());
  return usage;
}

int openFloorFile(const Workspace& w) {
  const int fd =
      ::open(w.floorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    die("cannot create " + w.floorFile.string());
  }
  return fd;
}

// One `base64 -d` per chunk, one after the other, each appending its bytes.
Usage runFloorPerChunk(const Workspace& w, const Archive& archive) {
  Usage usage;
  const auto start = Clock::now();
  const int out = openFloorFile(w);
  for (const auto& chunk : archive.chunks) {
    Child decoder = spawn({"base64", "-d"}, {}, out);
    if (!writeAll(decoder.in, chunk)) {
      die("base64 closed its input");
    }
    usage.peakKiB = std::max(usage.peakKiB, peakResidentKiB(decoder.pid));
    ::close(decoder.in);
    reap(decoder, usage);
  }
  ::close(out);
  usage.wall = std::chrono::duration<double>(Clock::now() - start).count();
  return usage;
}

// One `base64 -d` for the concatenated chunks.
Usage runFloorOneProcess(const Workspace& w, const Archive& archive) {
  Usage usage;
  const auto start = Clock::now();
  const int out = openFloorFile(w);
  Child decoder = spawn({"base64", "-d"}, {}, out);
  for (const auto& chunk : archive.chunks) {
    if (!writeAll(decoder.in, chunk)) {
      die("base64 closed its input");
    }
  }
  usage.peakKiB = peakResidentKiB(decoder.pid);
  ::close(decoder.in);
  reap(decoder, usage);
  ::close(out);
  usage.wall = std::chrono::duration<double>(Clock::now() - start).count();
  return usage;
}

// Both files are decodings of the same text: any difference is a fault.
void expectSameContents(const fs::path& a, const fs::path& b) {
  const int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  const int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  if (fa < 0 || fb < 0) {
    die("cannot open " + a.string() + " or " + b.string());
  }
  std::vector<char> ba(kMiB);
  std::vector<char> bb(kMiB);
  for (;;) {
    const ssize_t na = ::read(fa, ba.data(), ba.size());
    ssize_t nb = 0;
    while (nb < na) {
      const ssize_t got = ::read(fb, bb.data() + nb, static_cast<std::size_t>(na - nb));
      if (got <= 0) {
        break;
      }
      nb += got;
    }
    if (na < 0 || nb != na ||
        std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) != 0) {
      die("the saved archive differs from base64 -d's output");
    }
    if (na == 0) {
      char extra = 0;
      if (::read(fb, &extra, 1) != 0) {
        die("base64 -d's output is longer than the saved archive");
      }
      break;
    }
  }
  ::close(fa);
  ::close(fb);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Series {
  std::vector<double> wall;
  std::vector<double> cpu;
  long peakKiB = 0;

  void add(const Usage& u) {
    wall.push_back(u.wall);
    cpu.push_back(u.cpu);
    peakKiB = std::max(peakKiB, u.peakKiB);
  }
};

std::string rounds(const std::vector<double>& values) {
  std::string text;
  for (const double v : values) {
    char one[32];
    std::snprintf(one, sizeof one, "%s%.2f", text.empty() ? "" : " ", v);
    text += one;
  }
  return text;
}

std::uint64_t numberArgument(const char* text) {
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || n == 0) {
    die(std::string("not a positive number: ") + text);
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 1024;
  std::uint64_t smallMib = 256;
  int roundCount = 3;
  std::size_t chunkBytes = (kMaxFrameBody - kMessageRoom) / 4 * 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::uint64_t value = numberArgument(argv[i + 1]);
    if (flag == "--mib") {
      mib = value;
    } else if (flag == "--small-mib") {
      smallMib = value;
    } else if (flag == "--rounds") {
      roundCount = static_cast<int>(value);
    } else if (flag == "--chunk") {
      chunkBytes = static_cast<std::size_t>(value);
    } else {
      die("unknown flag " + flag);
    }
  }
  if (argc % 2 == 0) {
    die("flags come in pairs: --mib N --small-mib N --rounds N --chunk BYTES");
  }
  const Workspace w = makeWorkspace();
  std::printf("kuv-extension-host ZIP transfer benchmark (work folder %s)\n", w.root.c_str());
  std::printf("chunk: %zu bytes (%zu bytes of base64 per frame); archives: %llu MiB and %llu MiB\n",
              chunkBytes, (chunkBytes + 2) / 3 * 4, static_cast<unsigned long long>(smallMib),
              static_cast<unsigned long long>(mib));

  fs::path saved;
  long smallPeakKiB = 0;
  {
    const Archive small = makeArchive(smallMib * kMiB, chunkBytes);
    smallPeakKiB = runHost(w, small, saved).peakKiB;
    fs::remove(saved);
  }

  const Archive archive = makeArchive(mib * kMiB, chunkBytes);
  Series host;
  Series perChunk;
  Series oneProcess;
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
    if (!fs::exists(saved) || !fs::exists(w.floorFile)) {
      die("a round left no archive to compare");
    }
    expectSameContents(saved, w.floorFile);
    fs::remove(saved);
    fs::remove(w.floorFile);
  }

  const double megabytes = static_cast<double>(archive.bytes) / kMiB;
  const auto line = [&](const char* name, const Series& s) {
    const double wall = median(s.wall);
    std::printf("%-34s %8.2f %8.2f %10.1f   wall s per round: %s\n", name, wall, median(s.cpu),
                megabytes / wall, rounds(s.wall).c_str());
  };
  std::printf("\n%llu MiB, %zu chunks, %d rounds, medians:\n", static_cast<unsigned long long>(mib),
              archive.chunks.size(), roundCount);
  std::printf("%-34s %8s %8s %10s\n", "", "wall s", "CPU s", "MiB/s");
  line("kuv-extension-host", host);
  line("floor: base64 -d, one per chunk", perChunk);
  line("floor: base64 -d, one process", oneProcess);

  const double hostRate = megabytes / median(host.wall);
  const double perChunkRate = megabytes / median(perChunk.wall);
  const double oneRate = megabytes / median(oneProcess.wall);
  std::printf(
      "\nthroughput host/floor (target >= 0.80): %.2f against one base64 per chunk, "
      "%.2f against one base64 process\n",
      hostRate / perChunkRate, hostRate / oneRate);
  std::printf("CPU host/floor: %.2f against one base64 per chunk, %.2f against one process\n",
              median(host.cpu) / median(perChunk.cpu), median(host.cpu) / median(oneProcess.cpu));
  std::printf(
      "host peak RSS: %.1f MiB for %llu MiB, %.1f MiB for %llu MiB (%.1f chunks of base64)\n",
      smallPeakKiB / 1024.0, static_cast<unsigned long long>(smallMib), host.peakKiB / 1024.0,
      static_cast<unsigned long long>(mib),
      host.peakKiB * 1024.0 / static_cast<double>((chunkBytes + 2) / 3 * 4));
  std::printf("base64 -d peak RSS: %.1f MiB per chunk process, %.1f MiB as one process\n",
              perChunk.peakKiB / 1024.0, oneProcess.peakKiB / 1024.0);

  std::error_code ec;
  fs::remove_all(w.root, ec);
  return 0;
}
