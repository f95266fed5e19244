// Run inside the private network namespace:
//   scripts/in-private-net.sh build/bench/native_host_relay_bench [rounds] [calls]
//
// Prints, per round and as medians:
//   host  - "legacy-api" round trips per second through one kuv-native-host
//           (frame in, handshake probe, private status probe, relayed call,
//           frame out, two trace lines);
//   floor - the same three HTTP calls made directly with libcurl, per second,
//           once with a fresh handle (and connection) per call and once with
//           one handle whose connections stay alive, as the host's client's do;
//   the ratio host/floor, and the cost of one trace line in microseconds next
//   to the time of one round trip.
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
#include "native-host/runtime_trace.hpp"
#include "support/subprocess.hpp"
#include "tools/bridge_sim.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kCapability =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* kToken = "bench-token-0123456789";

size_t discard(char*, size_t size, size_t n, void* sink) {
  static_cast<std::string*>(sink)->append(size * n, '\0');
  return size * n;
}

// One GET; `reused` keeps its connections alive between calls (as the host's
// client does), otherwise a fresh handle (and connection) per call.
bool curlGet(CURL* reused, const std::string& url, const std::string& header) {
  CURL* curl = reused != nullptr ? reused : curl_easy_init();
  if (curl == nullptr) {
    return false;
  }
  std::string body;
  curl_slist* headers = curl_slist_append(nullptr, header.c_str());
  headers = curl_slist_append(headers, "User-Agent: KUV-NativeHost/2.1");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 4000L);
  long status = 0;
  const bool ok = curl_easy_perform(curl) == CURLE_OK &&
                  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
                  status == 200;
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  if (reused == nullptr) {
    curl_easy_cleanup(curl);
  }
  return ok;
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int calls = argc > 2 ? std::max(1, std::atoi(argv[2])) : 300;
  curl_global_init(CURL_GLOBAL_DEFAULT);

  char pattern[] = "/tmp/kuv-relay-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    return 1;
  }
  const fs::path root(pattern);
  const fs::path home = root / "home";
  const fs::path bundle = root / "KUV.app";
  kuv::bench::writeTextFile(
      bundle / "Contents/Info.plist",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleShortVersionString"
      "</key><string>2.1</string></dict></plist>");
  kuv::bench::writeTextFile(bundle / "Contents/Resources/kuv-bootstrap-capability.txt",
                            kCapability);
  kuv::bench::writeTextFile(home / "Library/Application Support/KUV/bridge-token", kToken);
  kuv::bench::writeTextFile(root / "host/app-path.txt", bundle.string());
  fs::copy_file(KUV_HOST_BINARY, root / "host/kuv-native-host");
  fs::copy_file(KUV_HOST_BRIDGE_BINARY, root / "host/kuv-native-host-bridge");

  kuv::tools::BridgeSimOptions options;
  options.capability = kCapability;
  options.bridgeToken = kToken;
  auto sim = kuv::tools::BridgeSim::start(options);
  if (!sim) {
    std::fprintf(stderr, "bridge ports busy\n");
    return 1;
  }

  kuv::test::SpawnOptions spawn;
  spawn.program = (root / "host/kuv-native-host").string();
  spawn.env = {{"HOME", home.string()}};
  spawn.unsetEnv = {"DISPLAY"};
  auto host = kuv::test::Subprocess::spawn(spawn);
  const std::string message = kuv::test::frame(
      R"({"action":"legacy-api","path":"downloads","method":"GET","requestId":"bench"})");

  auto hostRound = [&]() -> double {
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) {
      host->writeStdin(message);
      const auto body = kuv::test::readFrame(*host, std::chrono::seconds(30));
      if (!body || nlohmann::json::parse(*body, nullptr, false).value("httpStatus", 0) != 200) {
        return -1;
      }
    }
    return calls / seconds(Clock::now() - start);
  };
  const std::string bootstrap = std::string("X-KUV-Bootstrap: ") + kCapability;
  const std::string bridge = std::string("X-KUV-Native-Bridge: ") + kToken;
  CURL* keptAlive = curl_easy_init();
  auto floorRound = [&](CURL* reused) -> double {
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) {
      if (!curlGet(reused, "http://127.0.0.1:18766/v1/hello", bootstrap) ||
          !curlGet(reused, "http://127.0.0.1:18767/status", bridge) ||
          !curlGet(reused, "http://127.0.0.1:18767/downloads", bridge)) {
        return -1;
      }
    }
    return calls / seconds(Clock::now() - start);
  };

  // Warm-up of both, then alternating rounds so that drift hits both alike.
  hostRound();
  floorRound(nullptr);
  floorRound(keptAlive);
  std::vector<double> hostRates;
  std::vector<double> freshRates;
  std::vector<double> keptRates;
  for (int r = 0; r < rounds; ++r) {
    const double h = hostRound();
    const double f = floorRound(nullptr);
    const double k = floorRound(keptAlive);
    if (h <= 0 || f <= 0 || k <= 0) {
      std::fprintf(stderr, "a call failed in round %d\n", r + 1);
      return 1;
    }
    hostRates.push_back(h);
    freshRates.push_back(f);
    keptRates.push_back(k);
    std::printf(
        "round %d: host %.1f/s, floor fresh connections %.1f/s (ratio %.3f), floor kept-alive "
        "%.1f/s (ratio %.3f)\n",
        r + 1, h, f, h / f, k, h / k);
  }
  curl_easy_cleanup(keptAlive);
  host->closeStdin();
  (void)host->wait(std::chrono::seconds(10));

  // One trace line: the full call (timestamp, cleaning, patterns, open, append,
  // chmod, close) into a file of its own.
  kuv::host::RuntimeTrace trace(root / "trace/Diagnostics/runtime-transport-trace.log");
  const int lines = 2000;
  const auto start = Clock::now();
  for (int i = 0; i < lines; ++i) {
    trace.traceRuntime(std::string("bench-") + std::to_string(i), "NATIVE MESSAGE RECEIVED",
                       "path=downloads https://example.com/x?y=1 tokenABCDEFGHIJKLMNOPQRSTUVWXYZ");
  }
  const double traceMicros = seconds(Clock::now() - start) / lines * 1e6;

  const double hostMedian = median(hostRates);
  const double freshMedian = median(freshRates);
  const double keptMedian = median(keptRates);
  const double roundTripMicros = 1e6 / hostMedian;
  std::printf(
      "median over %d rounds of %d calls: host %.1f round trips/s; floor with fresh "
      "connections %.1f/s, host/floor %.3f; floor with kept-alive connections %.1f/s, "
      "host/floor %.3f (target >= 0.900)\n",
      rounds, calls, hostMedian, freshMedian, hostMedian / freshMedian, keptMedian,
      hostMedian / keptMedian);
  std::printf(
      "one trace line: %.1f us; one round trip: %.1f us; two trace lines per round "
      "trip = %.1f%% of it\n",
      traceMicros, roundTripMicros, 200.0 * traceMicros / roundTripMicros);

  sim.reset();
  std::error_code ec;
  fs::remove_all(root, ec);
  curl_global_cleanup();
  return 0;
}
