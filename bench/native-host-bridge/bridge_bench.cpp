// "hello" round trips per second through one kuv-native-host process against
// the bridge stand-in answering at once, beside the floor: the same number of
// GET v1/hello requests made with libcurl's easy API from this process over
// one kept-alive connection. Both run against the same stand-in in the same
// invocation, alternating, and the best round of each is compared.
//
// Run inside the loopback-only namespace (the stand-in binds 18766/18767):
//   scripts/in-private-net.sh build/bench/kuv-bench-native-host-bridge [messages] [rounds]
#include <curl/curl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "platform/http_client.hpp"
#include "support/subprocess.hpp"
#include "tools/bridge_sim.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kCapability = kuv::tools::randomHex(32);

// Returning the full size tells libcurl the body was consumed; any other number makes it abort the
// transfer. Without a callback libcurl would write each body to stdout, among the results.
size_t discard(char*, size_t size, size_t count, void*) {
  return size * count;
}

// Seconds for n requests over one easy handle (connection reused).
double floorRound(int n) {
  CURL* easy = curl_easy_init();
  // libcurl copies the string into the list, so the temporary may go, but it does not copy the
  // list itself: that has to live until the last request is done.
  curl_slist* headers = curl_slist_append(nullptr, ("X-KUV-Bootstrap: " + kCapability).c_str());
  headers = curl_slist_append(headers, "User-Agent: KUV-NativeHost/2.1");
  curl_easy_setopt(easy, CURLOPT_URL, "http://127.0.0.1:18766/v1/hello");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  int ok = 0;
  // The handle is new here, so opening the connection falls inside the timed span, spread over n
  // requests.
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    long status = 0;
    if (curl_easy_perform(easy) == CURLE_OK &&
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200) {
      ++ok;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  if (ok != n) std::fprintf(stderr, "floor: only %d of %d answered 200\n", ok, n);
  return seconds;
}

// Seconds for n blocking requests through the host's HTTP layer in this
// process (worker thread, multi handle, box hand-off), without frames.
double clientRound(kuv::platform::HttpClient& client, int n) {
  int ok = 0;
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    // Built anew each time because fetch takes it by move.
    kuv::platform::HttpRequest request;
    request.url = "http://127.0.0.1:18766/v1/hello";
    request.headers = {{"X-KUV-Bootstrap", kCapability}, {"User-Agent", "KUV-NativeHost/2.1"}};
    request.timeoutSeconds = 3.5;
    const auto result = client.fetch(std::move(request), 4.0);
    if (result && result->status == 200) ++ok;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (ok != n) std::fprintf(stderr, "HTTP layer: only %d of %d answered 200\n", ok, n);
  return seconds;
}

struct HostRound {
  double seconds = 0;
  long peakRssKiB = -1;
};

// Starts a fresh process for each round. Spawning and framing the message stay outside the clock,
// but whatever the child still does to get ready after spawn returns counts towards the first
// round trip.
HostRound hostRound(const fs::path& dir, int n) {
  kuv::test::SpawnOptions options;
  options.program = KUV_HOST_PATH;
  // No executable is put at this path: only argv0 points into the temporary directory, where main
  // has written app-path.txt beside it.
  options.argv0 = (dir / "host/kuv-native-host").string();
  options.env["HOME"] = (dir / "home").string();
  auto host = kuv::test::Subprocess::spawn(options);
  const std::string message = kuv::test::frame(R"({"type":"hello","extensionVersion":"2.1"})");
  int ok = 0;
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    // The next message is written only after the reply to this one, so a single message is in
    // flight and the result is latency, not pipelined throughput.
    host->writeStdin(message);
    const auto body = kuv::test::readFrame(*host, std::chrono::seconds(30));
    if (!body) break;
    if (nlohmann::json::parse(*body, nullptr, false).value("ok", false)) ++ok;
  }
  HostRound round;
  round.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Read while the process still exists; once it has been waited for, its pid no longer names it.
  round.peakRssKiB = kuv::bench::peakResidentKiB(host->pid());
  host->closeStdin();
  (void)host->wait(std::chrono::seconds(30));
  if (ok != n) std::fprintf(stderr, "host: only %d of %d hello replies were ok\n", ok, n);
  return round;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, so "abc" and "-5" both become 1, which keeps the
  // divisions by messages below valid.
  const int messages = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

  // mkdtemp overwrites the X's in place, so this has to be a writable array.
  char pattern[] = "/tmp/kuv-bench-bridge.XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const fs::path dir = pattern;
  const fs::path bundle = dir / "KUV.app";
  // These files have to exist before the first hostRound: app-path.txt names the bundle, which
  // holds the version and the capability.
  kuv::bench::writeTextFile(dir / "host/app-path.txt", bundle.string() + "\n");
  kuv::bench::writeTextFile(
      bundle / "Contents/Info.plist",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleShortVersionString"
      "</key><string>2.1</string></dict></plist>\n");
  kuv::bench::writeTextFile(bundle / "Contents/Resources/kuv-bootstrap-capability.txt",
                            kCapability + "\n");

  kuv::tools::BridgeSimOptions options;
  options.capability = kCapability;
  auto sim = kuv::tools::BridgeSim::start(options);
  if (!sim) {
    std::fprintf(stderr, "cannot bind 127.0.0.1:18766/18767\n");
    return 1;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);

  kuv::platform::HttpClient client;
  (void)floorRound(50);  // warm-up
  (void)clientRound(client, 50);
  (void)hostRound(dir, 50);
  // Larger than any real round in seconds, so the first round replaces it.
  double bestFloor = 1e9;
  double bestClient = 1e9;
  double bestHost = 1e9;
  long hostRss = -1;
  for (int r = 0; r < rounds; ++r) {
    bestFloor = std::min(bestFloor, floorRound(messages));
    bestClient = std::min(bestClient, clientRound(client, messages));
    const HostRound host = hostRound(dir, messages);
    bestHost = std::min(bestHost, host.seconds);
    hostRss = std::max(hostRss, host.peakRssKiB);
    // Runs after the three timed rounds, so its cost is in none of them.
    sim->clearRequests();
  }
  // Seconds per round to microseconds per message: 0.2 s for 2000 messages gives 100 us.
  const double floorUs = bestFloor * 1e6 / messages;
  const double hostUs = bestHost * 1e6 / messages;
  std::printf("hello round trips, %d per round, best of %d rounds\n", messages, rounds);
  std::printf("  floor (libcurl easy API, one process): %9.0f req/s  %7.1f us each\n",
              messages / bestFloor, floorUs);
  std::printf("  host's HTTP layer alone (in process):  %9.0f req/s  %7.1f us each\n",
              messages / bestClient, bestClient * 1e6 / messages);
  std::printf("  kuv-native-host (frames on a pipe):   %9.0f msg/s  %7.1f us each\n",
              messages / bestHost, hostUs);
  // With a floor of 50 us and a host at 120 us this prints +70.0 us and 2.40x.
  std::printf("  host over floor: %+.1f us per message (target <= 100), ratio %.2fx\n",
              hostUs - floorUs, hostUs / floorUs);
  std::printf("  peak RSS: kuv-native-host %ld KiB, this process (floor + stand-in) %ld KiB\n",
              hostRss, kuv::bench::peakResidentKiB(::getpid()));
  sim.reset();
  curl_global_cleanup();
  fs::remove_all(dir);
  return 0;
}
