// A soak of one browser host against a misbehaving desktop application: the
// bridge stand-in answers a share of the requests with a hang, a drip, a
// connection cut inside the body, garbage, a huge body or a wrong
// Content-Length, drawn from a seed. Mixed messages go to one host process,
// one at a time. Every message must be answered exactly once, in order, within
// the longest wait its kind allows plus a margin, and the host must exit
// cleanly at the end of input. The host's peak resident memory in each half of
// the run is printed, and the second may not exceed the first by more than
// allocator slack (outside the sanitizer build, whose quarantine holds freed
// memory on purpose).
//
//   kuv-soak-bridge-faults [--host native|extension] [--messages N] [--seed S]
//
// Binds the bridge's fixed ports 127.0.0.1:18766/18767: run it inside the
// loopback-only namespace.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/sample_messages.hpp"
#include "support/subprocess.hpp"
#include "support/this_build.hpp"
#include "tools/bridge_sim.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Time beyond a kind's own longest wait: a loaded machine, the sanitizer build.
constexpr double kMarginSeconds = 5.0;

struct Kind {
  const char* name;
  int weight;
  json message;
  double longestWaitSeconds;  // the sum of the waits of the requests it may make
};

std::vector<Kind> nativeKinds() {
  const json job = kuv::test::samplePreparedJob();
  return {
      {"hello", 30, {{"type", "hello"}, {"extensionVersion", "2.1"}}, 4.0},
      {"prepared-job",
       20,
       {{"type", "prepared-job"}, {"extensionVersion", "2.1"}, {"job", job}},
       5.0},
      // status check, private route, then hello and the public relay
      {"legacy-api", 25, {{"action", "legacy-api"}, {"path", "status"}}, 0.5 + 8.0 + 1.0 + 8.0},
      {"bridge-session", 10, {{"action", "bridge-session"}}, 4.0 + 4.0},
      {"option-state", 10, {{"action", "option-state-v20"}}, 0.5},
      {"unknown", 5, {{"type", "no-such-kind"}}, 0.0},
  };
}

std::vector<Kind> extensionKinds() {
  return {
      {"wake", 25, {{"action", "wake"}}, 2.0 + 12.0},
      {"bridge-session", 25, {{"action", "bridge-session"}}, 2.0 + 12.0},
      {"legacy-api", 40, {{"action", "legacy-api"}, {"path", "status"}}, 2.0 + 12.0},
      {"unknown", 10, {{"action", "no-such-action"}}, 0.0},
  };
}

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

[[noreturn]] void usage() {
  std::fputs("usage: kuv-soak-bridge-faults [--host native|extension] [--messages N] [--seed S]\n",
             stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string hostKind = "native";
  long messages = 10000;
  std::uint64_t seed = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) usage();
    const std::string value = argv[++i];
    if (flag == "--host" && (value == "native" || value == "extension")) {
      hostKind = value;
    } else if (flag == "--messages" && std::atol(value.c_str()) > 0) {
      messages = std::atol(value.c_str());
    } else if (flag == "--seed") {
      seed = std::strtoull(value.c_str(), nullptr, 10);
    } else {
      usage();
    }
  }
  const bool native = hostKind == "native";
  const auto kinds = native ? nativeKinds() : extensionKinds();

  char pattern[] = "/tmp/kuv-soak.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path dir = pattern;
  const fs::path home = dir / "home";
  const fs::path bundle = dir / "KUV.app";
  const std::string capability = kuv::tools::randomHex(32);
  const std::string token = kuv::tools::randomHex(24);
  // The native host finds the bundle through app-path.txt beside it; the
  // extension host reads the capability from its own folder.
  writeFile(dir / "host/app-path.txt", bundle.string() + "\n");
  writeFile(bundle / "Contents/Info.plist",
            "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleShortVersionString"
            "</key><string>2.1</string></dict></plist>\n");
  writeFile(bundle / "Contents/Resources/kuv-bootstrap-capability.txt", capability + "\n");
  writeFile(dir / "host/kuv-bootstrap-capability.txt", capability + "\n");
  writeFile(home / "Library/Application Support/KUV/bridge-token", token + "\n");
  // Starting the desktop application is off: a soak measures the bridge, not a launcher.
  writeFile(home / "Library/Application Support/KUV/settings.json",
            R"({"launchFromBrowser":false})");

  kuv::tools::BridgeSimOptions options;
  options.capability = capability;
  options.bridgeToken = token;
  options.faults = kuv::tools::FaultMode{.seed = seed};
  auto sim = kuv::tools::BridgeSim::start(options);
  if (!sim) {
    std::fprintf(stderr, "cannot bind 127.0.0.1:18766/18767\n");
    return 1;
  }

  const std::string program = native ? "kuv-native-host" : "kuv-extension-host";
  kuv::test::SpawnOptions spawn;
  spawn.program = kuv::test::binaryPath(program).string();
  spawn.argv0 = (dir / "host" / program).string();
  // A fixed mmap threshold: glibc otherwise raises it to the size of each
  // large block freed, up to 32 MiB, and then keeps a huge body's memory in
  // the heap, so that the host's RSS sat at 16 or 48 MiB (peaks 48 to 79 MiB)
  // from run to run of the same messages, by chance. With it, large bodies
  // are returned when freed and the reading follows what the host holds.
  spawn.env = {{"HOME", home.string()},
               {"XDG_CACHE_HOME", (dir / "cache").string()},
               {"XDG_CONFIG_HOME", (dir / "config").string()},
               {"MALLOC_MMAP_THRESHOLD_", "131072"}};
  spawn.unsetEnv = {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
  auto host = kuv::test::Subprocess::spawn(spawn);

  std::mt19937_64 random(seed ^ 0x9e3779b97f4a7c15ULL);
  std::vector<int> weights;
  for (const auto& kind : kinds) weights.push_back(kind.weight);
  std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());

  std::map<std::string, std::pair<long, double>> perKind;  // count, slowest seconds
  long failures = 0;
  // The host's memory rises and falls with the bodies it is sent (up to the
  // body limit, kept by the allocator for a while): a leak shows as a second
  // half that needs more than the first, not as one reading against another.
  long firstHalfPeakKiB = 0;
  long secondHalfPeakKiB = 0;
  const long warmUp = std::min<long>(100, messages / 10);
  const auto soakStart = Clock::now();
  for (long i = 0; i < messages; ++i) {
    const Kind& kind = kinds[pick(random)];
    const double limit = kind.longestWaitSeconds + kMarginSeconds;
    const auto sent = Clock::now();
    if (!host->writeStdin(kuv::test::frame(kind.message.dump()))) {
      std::fprintf(stderr, "message %ld (%s): the host no longer reads\n", i, kind.name);
      return 1;
    }
    const auto reply = kuv::test::readFrame(
        *host, std::chrono::milliseconds(static_cast<long>((limit + 60.0) * 1000)));
    const double seconds = std::chrono::duration<double>(Clock::now() - sent).count();
    if (!reply) {
      std::fprintf(stderr, "message %ld (%s): no reply\n", i, kind.name);
      return 1;
    }
    const auto body = json::parse(*reply, nullptr, false);
    auto& [count, slowest] = perKind[kind.name];
    ++count;
    slowest = std::max(slowest, seconds);
    if (!body.is_object() || seconds > limit) {
      ++failures;
      std::fprintf(stderr, "message %ld (%s): %.2f s (allowed %.1f): %.200s\n", i, kind.name,
                   seconds, limit, reply->c_str());
    }
    if (i + 1 >= warmUp) {
      long& peak = i < messages / 2 ? firstHalfPeakKiB : secondHalfPeakKiB;
      peak = std::max(peak, residentKiB(host->pid()));
    }
  }
  const long endKiB = residentKiB(host->pid());
  host->closeStdin();
  const std::string extra = host->readAllStdout(std::chrono::seconds(60));
  const auto status = host->wait(std::chrono::seconds(60));
  const double total = std::chrono::duration<double>(Clock::now() - soakStart).count();

  std::printf("%s host, %ld messages, seed %llu, %.1f s\n", program.c_str(), messages,
              static_cast<unsigned long long>(seed), total);
  for (const auto& [name, figures] : perKind) {
    std::printf("  %-15s %6ld messages, slowest reply %.2f s\n", name.c_str(), figures.first,
                figures.second);
  }
  const auto faults = sim->faultCounts();
  std::printf("  bridge requests by fault:");
  for (std::size_t f = 0; f < faults.size(); ++f) {
    std::printf(" %s %zu", kuv::tools::faultName(static_cast<kuv::tools::Fault>(f)), faults[f]);
  }
  std::printf(
      "\n  host RSS peak in the first half (after %ld messages) %ld KiB, in the second half "
      "%ld KiB, at the end %ld KiB\n",
      warmUp, firstHalfPeakKiB, secondHalfPeakKiB, endKiB);
  fs::remove_all(dir);

  bool ok = failures == 0;
  if (!extra.empty()) {
    std::fprintf(stderr, "the host wrote %zu bytes beyond one reply per message\n", extra.size());
    ok = false;
  }
  if (status != 0) {
    std::fprintf(stderr, "the host ended with status %d\n", status.value_or(-1));
    ok = false;
  }
  // Flat: allocator slack may move it a little, a leak per message would not.
  if (!kuv::test::sanitizedBuild() && firstHalfPeakKiB > 0 &&
      secondHalfPeakKiB - firstHalfPeakKiB > std::max(8192L, firstHalfPeakKiB / 4)) {
    std::fprintf(stderr,
                 "resident memory grew: peak %ld KiB in the first half, %ld in the second\n",
                 firstHalfPeakKiB, secondHalfPeakKiB);
    ok = false;
  }
  std::printf("%s\n", ok ? "soak passed" : "soak FAILED");
  return ok ? 0 : 1;
}
