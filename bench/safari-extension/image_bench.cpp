// How to run (from the repository root, after building this target):
//   cmake --build --preset default --target kuv-bench-safari-extension
//   ./scripts/in-private-net.sh build/bench/kuv-bench-safari-extension
// Flags (defaults): --mib 200 --small-mib 20 --rounds 5 --starts 301
//
// Two measures of kuv-extension-host, each beside a peer in the same run:
// (a) An image of random bytes served by a local HTTP server on 127.0.0.1,
//     saved through kuv-extension-host ("kuv-safari-download-image", one
//     fresh host per download, as a browser may start it) and with
//     `curl -s -o FILE URL` from the same server, in alternating rounds, for
//     a small and a large image. Host time runs from start to its reply (the
//     file is in Downloads then), curl's from start to exit. The host's peak
//     RSS is its VmHWM read after the reply, before it exits; curl's is
//     sampled from /proc while it runs. Both write to one file system under
//     /var/tmp, and dirty pages are flushed between runs. Target: host time
//     at most 1.2x curl's, and a host RSS that does not grow with the image.
// (b) Start to first reply: a fresh kuv-extension-host answering one
//     {"action":"kuv-safari-zip-abort","transferId":"x"} beside the minimal C
//     host of bench/native-host-spine (floor_host.c), in alternating rounds.
//     Target: medians within 2 ms.
#include <fcntl.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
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
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1024 * 1024;

// Removed on every way out: a run leaves hundreds of MiB behind.
fs::path workFolder;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "image bench: %s\n", what.c_str());
  if (!workFolder.empty()) {
    std::error_code ec;
    fs::remove_all(workFolder, ec);
  }
  std::exit(1);
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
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

std::string frame(std::string_view body) {
  const auto n = body.size();
  std::string out = {static_cast<char>(n & 0xffU), static_cast<char>((n >> 8U) & 0xffU),
                     static_cast<char>((n >> 16U) & 0xffU), static_cast<char>((n >> 24U) & 0xffU)};
  out += body;
  return out;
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

// The environment every child gets: this one without a display, a session
// bus or proxies (curl would send loopback requests to a proxy), plus the
// workspace's folders.
std::vector<std::string> childEnvironment(const std::map<std::string, std::string>& extra) {
  static const std::vector<std::string> kDropped = {"DISPLAY",     "DBUS_SESSION_BUS_ADDRESS",
                                                    "http_proxy",  "HTTP_PROXY",
                                                    "https_proxy", "HTTPS_PROXY",
                                                    "all_proxy",   "ALL_PROXY"};
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto name = entry.substr(0, entry.find('='));
    if (extra.count(name) == 0 &&
        std::find(kDropped.begin(), kDropped.end(), name) == kDropped.end()) {
      out.push_back(entry);
    }
  }
  for (const auto& [name, value] : extra) {
    out.push_back(name + "=" + value);
  }
  return out;
}

struct Child {
  pid_t pid = -1;
  int in = -1;   // our end of its stdin
  int out = -1;  // our end of its stdout
};

Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    die("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> args;
  for (const auto& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : env) {
    envp.push_back(const_cast<char*>(entry.c_str()));
  }
  envp.push_back(nullptr);
  Child child;
  if (posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
    die("cannot start " + argv[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  child.in = in[1];
  child.out = out[0];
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

// Waits for the child; its user + system CPU seconds.
double reap(const Child& child, const char* what) {
  int status = 0;
  rusage resources{};
  while (::wait4(child.pid, &status, 0, &resources) < 0) {
    if (errno != EINTR) {
      die("wait4 failed");
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die(std::string(what) + " ended with status " + std::to_string(status));
  }
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
  };
  return seconds(resources.ru_utime) + seconds(resources.ru_stime);
}

struct Workspace {
  fs::path root;
  fs::path home;
  fs::path downloads;
  fs::path served;
  fs::path curlOut;

  std::vector<std::string> environment() const {
    return childEnvironment({{"HOME", home.string()},
                             {"XDG_CONFIG_HOME", (root / "config").string()},
                             {"XDG_CACHE_HOME", (root / "cache").string()},
                             {"TMPDIR", (root / "tmp").string()}});
  }
};

Workspace makeWorkspace() {
  char pattern[] = "/var/tmp/kuv-image-bench.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    die("cannot create a folder under /var/tmp");
  }
  Workspace w;
  w.root = pattern;
  workFolder = w.root;
  w.home = w.root / "home";
  w.downloads = w.home / "Downloads";
  w.served = w.root / "served";
  w.curlOut = w.root / "curl";
  for (const auto& dir :
       {w.downloads, w.served, w.curlOut, w.root / "config", w.root / "cache", w.root / "tmp"}) {
    fs::create_directories(dir);
  }
  FILE* dirs = std::fopen((w.root / "config" / "user-dirs.dirs").c_str(), "w");
  if (dirs == nullptr) {
    die("cannot write user-dirs.dirs");
  }
  std::fputs("XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", dirs);
  std::fclose(dirs);
  return w;
}

// A file of random bytes, so that nothing along the way can compress it.
void writeRandomFile(const fs::path& path, std::uint64_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    die("cannot create " + path.string());
  }
  std::mt19937_64 random(std::random_device{}());
  std::string block(kMiB, '\0');
  for (std::uint64_t done = 0; done < bytes; done += block.size()) {
    for (std::size_t i = 0; i < block.size(); i += 8) {
      const std::uint64_t word = random();
      std::memcpy(block.data() + i, &word, 8);
    }
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - done));
    if (!writeAll(fd, std::string_view(block.data(), n))) {
      die("cannot write " + path.string());
    }
  }
  ::close(fd);
}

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
    if (na < 0 || !readExactly(fb, bb.data(), static_cast<std::size_t>(na)) ||
        std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) != 0) {
      die(a.string() + " differs from " + b.string());
    }
    if (na == 0) {
      char extra = 0;
      if (::read(fb, &extra, 1) != 0) {
        die(b.string() + " is longer than " + a.string());
      }
      break;
    }
  }
  ::close(fa);
  ::close(fb);
}

// Serves the files of one folder by name, read from disk (the page cache)
// as they go out, so that this process stays small.
class FileServer {
 public:
  explicit FileServer(fs::path folder) : folder_(std::move(folder)) {
    server_.Get(
        R"(/([A-Za-z0-9._-]+))", [this](const httplib::Request& req, httplib::Response& res) {
          const fs::path path = folder_ / req.matches[1].str();
          const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0) {
            res.status = 404;
            return;
          }
          const auto size = static_cast<std::size_t>(::lseek(fd, 0, SEEK_END));
          auto file = std::make_shared<Descriptor>(fd);
          res.set_content_provider(
              size, "image/png",
              [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                thread_local std::vector<char> buffer(1 * kMiB);
                const ssize_t n = ::pread(file->fd, buffer.data(), std::min(length, buffer.size()),
                                          static_cast<off_t>(offset));
                if (n <= 0) {
                  return false;
                }
                return sink.write(buffer.data(), static_cast<std::size_t>(n));
              });
        });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
      die("cannot listen on 127.0.0.1");
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~FileServer() {
    server_.stop();
    thread_.join();
  }
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  [[nodiscard]] std::string url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
  }

 private:
  struct Descriptor {
    explicit Descriptor(int f) : fd(f) {}
    ~Descriptor() { ::close(fd); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int fd;
  };

  fs::path folder_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

struct Run {
  double wall = 0;  // seconds
  double cpu = 0;   // user + system seconds of the child
  long peakKiB = 0;
  fs::path saved;
};

Run hostDownload(const Workspace& w, const std::string& url, const std::string& filename) {
  Run run;
  const std::string message = nlohmann::json{
      {"action", "kuv-safari-download-image"},
      {"url", url},
      {"pageUrl", "http://127.0.0.1/gallery.html"},
      {"filename", filename}}.dump();
  const auto start = Clock::now();
  Child host = spawn({KUV_EXTENSION_HOST_PATH}, w.environment());
  if (!writeAll(host.in, frame(message))) {
    die("the host closed its input");
  }
  const auto reply = readReply(host.out);
  run.wall = std::chrono::duration<double>(Clock::now() - start).count();
  if (!reply || !reply->is_object() || reply->value("ok", false) != true) {
    die("the host failed: " + (reply ? reply->dump() : std::string("no reply")));
  }
  // The same process answers after handing the connection to its network
  // helper (an exec, same pid): this is the helper's peak.
  run.peakKiB = peakResidentKiB(host.pid);
  ::close(host.in);
  ::close(host.out);
  run.cpu = reap(host, "kuv-extension-host");
  run.saved = reply->value("savedPath", std::string());
  return run;
}

Run curlDownload(const Workspace& w, const std::string& url, const fs::path& target) {
  Run run;
  const auto start = Clock::now();
  Child curl = spawn({"curl", "-s", "-o", target.string(), url}, w.environment());
  ::close(curl.in);
  // curl exits by itself: its peak is sampled while it runs.
  std::atomic<bool> done{false};
  std::atomic<long> peak{0};
  std::thread sampler([&] {
    while (!done) {
      const long kib = peakResidentKiB(curl.pid);
      if (kib > peak) {
        peak = kib;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  run.cpu = reap(curl, "curl");
  run.wall = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  sampler.join();
  ::close(curl.out);
  run.peakKiB = peak;
  run.saved = target;
  return run;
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

  void add(const Run& run) {
    wall.push_back(run.wall);
    cpu.push_back(run.cpu);
    peakKiB = std::max(peakKiB, run.peakKiB);
  }
};

struct ImageResult {
  std::uint64_t mib = 0;
  Series host;
  Series curl;
};

// Alternating rounds, each program first in every other round; the first
// round's files are compared with the served one.
ImageResult measureImage(const Workspace& w, const FileServer& server, std::uint64_t mib,
                         int rounds) {
  ImageResult result;
  result.mib = mib;
  const std::string name = "image-" + std::to_string(mib) + ".bin";
  writeRandomFile(w.served / name, mib * kMiB);
  const std::string url = server.url(name);
  ::sync();
  for (int round = 0; round < rounds; ++round) {
    for (int k = 0; k < 2; ++k) {
      Run run;
      if ((round + k) % 2 == 0) {
        run = hostDownload(w, url, name);
        result.host.add(run);
      } else {
        run = curlDownload(w, url, w.curlOut / name);
        result.curl.add(run);
      }
      if (round == 0) {
        expectSameContents(w.served / name, run.saved);
      }
      fs::remove(run.saved);
      ::sync();
    }
  }
  fs::remove(w.served / name);
  return result;
}

struct StartUp {
  std::vector<double> ms;
  long peakKiB = 0;
};

void oneStart(const char* program, const std::vector<std::string>& env, StartUp& into) {
  static const std::string query = frame(R"({"action":"kuv-safari-zip-abort","transferId":"x"})");
  const auto start = Clock::now();
  Child child = spawn({program}, env);
  if (!writeAll(child.in, query)) {
    die(std::string(program) + " closed its input");
  }
  const auto reply = readReply(child.out);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!reply || *reply != nlohmann::json{{"ok", true}}) {
    die(std::string(program) + " answered " + (reply ? reply->dump() : std::string("nothing")));
  }
  into.ms.push_back(ms);
  into.peakKiB = std::max(into.peakKiB, peakResidentKiB(child.pid));
  ::close(child.in);
  ::close(child.out);
  (void)reap(child, program);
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
  ::signal(SIGPIPE, SIG_IGN);
  std::uint64_t mib = 200;
  std::uint64_t smallMib = 20;
  int roundCount = 5;
  int starts = 301;
  if (argc % 2 == 0) {
    die("flags come in pairs: --mib N --small-mib N --rounds N --starts N");
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::uint64_t value = numberArgument(argv[i + 1]);
    if (flag == "--mib") {
      mib = value;
    } else if (flag == "--small-mib") {
      smallMib = value;
    } else if (flag == "--rounds") {
      roundCount = static_cast<int>(value);
    } else if (flag == "--starts") {
      starts = static_cast<int>(value);
    } else {
      die("unknown flag " + flag);
    }
  }
  const Workspace w = makeWorkspace();
  std::printf("kuv-extension-host image download and start-up benchmark (work folder %s)\n",
              w.root.c_str());

  std::vector<ImageResult> images;
  {
    const FileServer server(w.served);
    images.push_back(measureImage(w, server, smallMib, roundCount));
    images.push_back(measureImage(w, server, mib, roundCount));
  }

  StartUp host;
  StartUp floor;
  const auto env = w.environment();
  for (int i = 0; i < starts; ++i) {
    // Each goes first in every other round, so both meet the same moments.
    if (i % 2 == 0) {
      oneStart(KUV_FLOOR_HOST_PATH, env, floor);
      oneStart(KUV_EXTENSION_HOST_PATH, env, host);
    } else {
      oneStart(KUV_EXTENSION_HOST_PATH, env, host);
      oneStart(KUV_FLOOR_HOST_PATH, env, floor);
    }
  }

  std::printf("\n(a) image from a local HTTP server, %d rounds each, medians\n", roundCount);
  std::printf("%-10s %-22s %9s %9s %9s %11s\n", "image", "program", "wall s", "CPU s", "MiB/s",
              "peak RSS");
  for (const auto& image : images) {
    const auto line = [&](const char* name, const Series& s, const char* rssNote) {
      const double wall = median(s.wall);
      std::printf("%-10s %-22s %9.3f %9.3f %9.0f %7.1f MiB%s\n",
                  (std::to_string(image.mib) + " MiB").c_str(), name, wall, median(s.cpu),
                  static_cast<double>(image.mib) / wall, s.peakKiB / 1024.0, rssNote);
    };
    line("kuv-extension-host", image.host, "");
    line("curl -o", image.curl, " (sampled)");
  }
  std::printf("\n");
  for (const auto& image : images) {
    std::printf("%4llu MiB: host/curl wall %.2f (target <= 1.2), CPU %.2f, peak RSS %.2f\n",
                static_cast<unsigned long long>(image.mib),
                median(image.host.wall) / median(image.curl.wall),
                median(image.host.cpu) / median(image.curl.cpu),
                static_cast<double>(image.host.peakKiB) / static_cast<double>(image.curl.peakKiB));
  }
  std::printf(
      "host peak RSS %.1f MiB for %llu MiB, %.1f MiB for %llu MiB (flat: ratio %.2f)\n",
      images[0].host.peakKiB / 1024.0, static_cast<unsigned long long>(images[0].mib),
      images[1].host.peakKiB / 1024.0, static_cast<unsigned long long>(images[1].mib),
      static_cast<double>(images[1].host.peakKiB) / static_cast<double>(images[0].host.peakKiB));

  const double hostMs = median(host.ms);
  const double floorMs = median(floor.ms);
  std::printf("\n(b) start to first reply of kuv-safari-zip-abort, %d starts each\n", starts);
  std::printf("%-34s %10.3f ms   peak RSS %.1f MiB\n", "kuv-extension-host, median", hostMs,
              host.peakKiB / 1024.0);
  std::printf("%-34s %10.3f ms   peak RSS %.1f MiB\n", "floor (minimal C host), median", floorMs,
              floor.peakKiB / 1024.0);
  std::printf("host/floor %.2f, host - floor = %.3f ms (target <= 2 ms)\n", hostMs / floorMs,
              hostMs - floorMs);

  std::error_code ec;
  fs::remove_all(w.root, ec);
  return 0;
}
