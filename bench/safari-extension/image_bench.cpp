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
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "platform/file_descriptor.hpp"
#include "platform/full_write.hpp"

namespace {

namespace bench = kuv::bench;
namespace platform = kuv::platform;

namespace fs = std::filesystem;

// The environment every child gets: this one without a display, a session
// bus or proxies (curl would send loopback requests to a proxy), plus the
// workspace's folders.
std::vector<std::string> childEnvironment(const bench::Workspace& w) {
  static const std::vector<std::string> kDropped = {"DISPLAY",     "DBUS_SESSION_BUS_ADDRESS",
                                                    "http_proxy",  "HTTP_PROXY",
                                                    "https_proxy", "HTTPS_PROXY",
                                                    "all_proxy",   "ALL_PROXY"};
  return bench::childEnvironment(w.variables(), kDropped);
}

// Where the server's files lie, and where curl saves its copies.
fs::path served(const bench::Workspace& w) {
  return w.root() / "served";
}
fs::path curlOut(const bench::Workspace& w) {
  return w.root() / "curl";
}

// A file of random bytes, so that nothing along the way can compress it.
void writeRandomFile(const fs::path& path, std::uint64_t bytes) {
  const platform::FileDescriptor fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    bench::fail("cannot create " + path.string());
  }
  std::mt19937_64 random(std::random_device{}());
  std::string block(bench::kMiB, '\0');
  for (std::uint64_t done = 0; done < bytes; done += block.size()) {
    bench::fillRandom(block.data(), block.size(), random);
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - done));
    if (!platform::writeAll(fd.get(), std::string_view(block.data(), n))) {
      bench::fail("cannot write " + path.string());
    }
  }
}

// Serves the files of one folder by name, read from disk (the page cache)
// as they go out, so that this process stays small.
class FileServer {
 public:
  explicit FileServer(fs::path folder) : folder_(std::move(folder)) {
    server_.Get(R"(/([A-Za-z0-9._-]+))", [this](const httplib::Request& req,
                                                httplib::Response& res) {
      const fs::path path = folder_ / req.matches[1].str();
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        res.status = 404;
        return;
      }
      const auto size = static_cast<std::size_t>(::lseek(fd, 0, SEEK_END));
      auto file = std::make_shared<platform::FileDescriptor>(fd);
      res.set_content_provider(
          size, "image/png",
          [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            thread_local std::vector<char> buffer(1 * bench::kMiB);
            const ssize_t n = ::pread(file->get(), buffer.data(), std::min(length, buffer.size()),
                                      static_cast<off_t>(offset));
            if (n <= 0) {
              return false;
            }
            return sink.write(buffer.data(), static_cast<std::size_t>(n));
          });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
      bench::fail("cannot listen on 127.0.0.1");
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
  fs::path folder_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

struct Run {
  bench::Usage usage;
  fs::path saved;
};

Run hostDownload(const bench::Workspace& w, const std::string& url, const std::string& filename) {
  Run run;
  const std::string message = nlohmann::json{
      {"action", "kuv-safari-download-image"},
      {"url", url},
      {"pageUrl", "http://127.0.0.1/gallery.html"},
      {"filename", filename}}.dump();
  const auto start = bench::Clock::now();
  bench::Child host = bench::Child::spawn({KUV_EXTENSION_HOST_PATH}, childEnvironment(w));
  if (!platform::writeAll(host.in(), bench::frame(message))) {
    bench::fail("the host closed its input");
  }
  const auto reply = bench::readJsonFrame(host.out());
  run.usage.wall = bench::secondsSince(start);
  if (!reply || !reply->is_object() || reply->value("ok", false) != true) {
    bench::fail("the host failed: " + (reply ? reply->dump() : std::string("no reply")));
  }
  // The same process answers after handing the connection to its network
  // helper (an exec, same pid): this is the helper's peak.
  run.usage.peakKiB = bench::peakResidentKiB(host.pid());
  host.closeIn();
  host.closeOut();
  run.usage.cpu = host.reap("kuv-extension-host");
  run.saved = reply->value("savedPath", std::string());
  return run;
}

Run curlDownload(const bench::Workspace& w, const std::string& url, const fs::path& target) {
  Run run;
  const auto start = bench::Clock::now();
  bench::Child curl =
      bench::Child::spawn({"curl", "-s", "-o", target.string(), url}, childEnvironment(w));
  curl.closeIn();
  // curl exits by itself: its peak is sampled while it runs.
  std::atomic<bool> done{false};
  std::atomic<long> peak{0};
  const pid_t pid = curl.pid();  // reap() forgets it while the sampler may still read it
  std::thread sampler([&] {
    while (!done) {
      const long kib = bench::peakResidentKiB(pid);
      if (kib > peak) {
        peak = kib;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  run.usage.cpu = curl.reap("curl");
  run.usage.wall = bench::secondsSince(start);
  done = true;
  sampler.join();
  curl.closeOut();
  run.usage.peakKiB = peak;
  run.saved = target;
  return run;
}

struct ImageResult {
  std::uint64_t mib = 0;
  bench::Series host;
  bench::Series curl;
};

// Alternating rounds, each program first in every other round; the first
// round's files are compared with the served one.
ImageResult measureImage(const bench::Workspace& w, const FileServer& server, std::uint64_t mib,
                         int rounds) {
  ImageResult result;
  result.mib = mib;
  const std::string name = "image-" + std::to_string(mib) + ".bin";
  writeRandomFile(served(w) / name, mib * bench::kMiB);
  const std::string url = server.url(name);
  ::sync();
  for (int round = 0; round < rounds; ++round) {
    for (int k = 0; k < 2; ++k) {
      Run run;
      if ((round + k) % 2 == 0) {
        run = hostDownload(w, url, name);
        result.host.add(run.usage);
      } else {
        run = curlDownload(w, url, curlOut(w) / name);
        result.curl.add(run.usage);
      }
      if (round == 0) {
        if (!bench::sameContents(served(w) / name, run.saved)) {
          bench::fail((served(w) / name).string() + " differs from " + run.saved.string());
        }
      }
      fs::remove(run.saved);
      ::sync();
    }
  }
  fs::remove(served(w) / name);
  return result;
}

struct StartUp {
  std::vector<double> ms;
  long peakKiB = 0;
};

void oneStart(const char* program, const std::vector<std::string>& env, StartUp& into) {
  static const std::string query =
      bench::frame(R"({"action":"kuv-safari-zip-abort","transferId":"x"})");
  const auto start = bench::Clock::now();
  bench::Child child = bench::Child::spawn({program}, env);
  if (!platform::writeAll(child.in(), query)) {
    bench::fail(std::string(program) + " closed its input");
  }
  const auto reply = bench::readJsonFrame(child.out());
  const double ms = std::chrono::duration<double, std::milli>(bench::Clock::now() - start).count();
  if (!reply || *reply != nlohmann::json{{"ok", true}}) {
    bench::fail(std::string(program) + " answered " +
                (reply ? reply->dump() : std::string("nothing")));
  }
  into.ms.push_back(ms);
  into.peakKiB = std::max(into.peakKiB, bench::peakResidentKiB(child.pid()));
  child.closeIn();
  child.closeOut();
  (void)child.reap(program);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  bench::nameForFailures("image bench");
  std::uint64_t mib = 200;
  std::uint64_t smallMib = 20;
  std::uint64_t roundFlag = 5;
  std::uint64_t startFlag = 301;
  bench::readFlags(argc, argv,
                   {{"--mib", &mib},
                    {"--small-mib", &smallMib},
                    {"--rounds", &roundFlag},
                    {"--starts", &startFlag}},
                   "--mib N --small-mib N --rounds N --starts N");
  const int roundCount = static_cast<int>(roundFlag);
  const int starts = static_cast<int>(startFlag);
  const bench::Workspace w("kuv-image-bench");
  fs::create_directories(served(w));
  fs::create_directories(curlOut(w));
  std::printf("kuv-extension-host image download and start-up benchmark (work folder %s)\n",
              w.root().c_str());

  std::vector<ImageResult> images;
  {
    const FileServer server(served(w));
    images.push_back(measureImage(w, server, smallMib, roundCount));
    images.push_back(measureImage(w, server, mib, roundCount));
  }

  StartUp host;
  StartUp floor;
  const auto env = childEnvironment(w);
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
    const auto line = [&](const char* name, const bench::Series& s, const char* rssNote) {
      const double wall = bench::median(s.wall);
      std::printf("%-10s %-22s %9.3f %9.3f %9.0f %7.1f MiB%s\n",
                  (std::to_string(image.mib) + " MiB").c_str(), name, wall, bench::median(s.cpu),
                  static_cast<double>(image.mib) / wall, s.peakKiB / 1024.0, rssNote);
    };
    line("kuv-extension-host", image.host, "");
    line("curl -o", image.curl, " (sampled)");
  }
  std::printf("\n");
  for (const auto& image : images) {
    std::printf("%4llu MiB: host/curl wall %.2f (target <= 1.2), CPU %.2f, peak RSS %.2f\n",
                static_cast<unsigned long long>(image.mib),
                bench::median(image.host.wall) / bench::median(image.curl.wall),
                bench::median(image.host.cpu) / bench::median(image.curl.cpu),
                static_cast<double>(image.host.peakKiB) / static_cast<double>(image.curl.peakKiB));
  }
  std::printf(
      "host peak RSS %.1f MiB for %llu MiB, %.1f MiB for %llu MiB (flat: ratio %.2f)\n",
      images[0].host.peakKiB / 1024.0, static_cast<unsigned long long>(images[0].mib),
      images[1].host.peakKiB / 1024.0, static_cast<unsigned long long>(images[1].mib),
      static_cast<double>(images[1].host.peakKiB) / static_cast<double>(images[0].host.peakKiB));

  const double hostMs = bench::median(host.ms);
  const double floorMs = bench::median(floor.ms);
  std::printf("\n(b) start to first reply of kuv-safari-zip-abort, %d starts each\n", starts);
  std::printf("%-34s %10.3f ms   peak RSS %.1f MiB\n", "kuv-extension-host, median", hostMs,
              host.peakKiB / 1024.0);
  std::printf("%-34s %10.3f ms   peak RSS %.1f MiB\n", "floor (minimal C host), median", floorMs,
              floor.peakKiB / 1024.0);
  std::printf("host/floor %.2f, host - floor = %.3f ms (target <= 2 ms)\n", hostMs / floorMs,
              hostMs - floorMs);

  return 0;
}
