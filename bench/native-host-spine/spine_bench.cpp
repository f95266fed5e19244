// Measures kuv-native-host against a host that does no work, in one run:
//   (a) process start to first reply of "option-state-v20",
//   (b) messages per second for 100,000 small messages through one process,
//   (c) one 4 MiB inbound frame decoded and answered,
// and the host's peak resident set size. Prints a table with ratios.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "platform/full_write.hpp"

namespace {

namespace bench = kuv::bench;
namespace platform = kuv::platform;

// No DISPLAY for the child: the benchmark measures the host, not an X server.
// The environment is made at every start, inside the time, as a launcher's is.
bench::Child spawnHost(const char* program) {
  return bench::Child::spawn({program}, bench::childEnvironment({}, {"DISPLAY"}));
}

// Ends the child (after its last reply) and gives its peak RSS in KiB.
long finish(bench::Child& child) {
  const long peak = bench::peakResidentKiB(child.pid());
  child.closeIn();
  std::string rest;
  while (bench::readFrame(child.out(), rest)) {
  }
  child.closeOut();
  (void)child.reap("host");
  return peak;
}

struct StartUp {
  double medianMs;
  long peakKiB;
};

double oneStart(const char* program, long& peak) {
  static const std::string query = bench::frame(R"({"action":"option-state-v20"})");
  std::string reply;
  const auto start = bench::Clock::now();
  bench::Child child = spawnHost(program);
  if (!platform::writeAll(child.in(), query) || !bench::readFrame(child.out(), reply)) {
    std::fprintf(stderr, "no reply from %s\n", program);
    std::exit(1);
  }
  const double ms = std::chrono::duration<double, std::milli>(bench::Clock::now() - start).count();
  peak = std::max(peak, finish(child));
  return ms;
}

// Host and floor alternate, so that both meet the same moments of load.
std::pair<StartUp, StartUp> startToFirstReply(const char* host, const char* floor, int runs) {
  std::vector<double> hostMs;
  std::vector<double> floorMs;
  long hostPeak = 0;
  long floorPeak = 0;
  for (int i = 0; i < runs; ++i) {
    floorMs.push_back(oneStart(floor, floorPeak));
    hostMs.push_back(oneStart(host, hostPeak));
  }
  return {{bench::median(hostMs), hostPeak}, {bench::median(floorMs), floorPeak}};
}

struct Rate {
  double perSecond;
  long peakKiB;
};

Rate messageRate(const char* program, int count) {
  const std::string one = bench::frame(R"({"type":"bench-unknown","requestId":"r"})");
  std::string all;
  all.reserve(one.size() * static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    all += one;
  }
  bench::Child child = spawnHost(program);
  std::string reply;
  // Warm-up: the process is up and its first reply is out before the clock starts.
  (void)platform::writeAll(child.in(), one);
  (void)bench::readFrame(child.out(), reply);
  const auto start = bench::Clock::now();
  std::thread writer([&] { (void)platform::writeAll(child.in(), all); });
  for (int i = 0; i < count; ++i) {
    if (!bench::readFrame(child.out(), reply)) {
      std::fprintf(stderr, "reply %d missing from %s\n", i, program);
      std::exit(1);
    }
  }
  const double seconds = std::chrono::duration<double>(bench::Clock::now() - start).count();
  writer.join();
  return {count / seconds, finish(child)};
}

Rate largeFrame(const char* program, int repeats) {
  std::string body = R"({"type":"bench-unknown","padding":")";
  body.append(4'194'304 - body.size() - 2, 'a');
  body += "\"}";
  const std::string big = bench::frame(body);
  bench::Child child = spawnHost(program);
  std::string reply;
  (void)platform::writeAll(child.in(), bench::frame("{}"));
  (void)bench::readFrame(child.out(), reply);
  std::vector<double> ms;
  for (int i = 0; i < repeats; ++i) {
    const auto start = bench::Clock::now();
    std::thread writer([&] { (void)platform::writeAll(child.in(), big); });
    if (!bench::readFrame(child.out(), reply)) {
      std::fprintf(stderr, "no reply to the large frame from %s\n", program);
      std::exit(1);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(bench::Clock::now() - start).count());
    writer.join();
  }
  return {bench::median(ms), finish(child)};
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  bench::nameForFailures("spine bench");
  const char* host = KUV_HOST_PATH;
  const char* floor = KUV_FLOOR_HOST_PATH;
  constexpr int kStartRuns = 301;
  constexpr int kMessages = 100'000;
  constexpr int kLargeRepeats = 21;

  // Each measure runs the floor right beside the host, so both see the same load.
  const auto [hostStart, floorStart] = startToFirstReply(host, floor, kStartRuns);
  const Rate floorRate = messageRate(floor, kMessages);
  const Rate hostRate = messageRate(host, kMessages);
  const Rate floorLarge = largeFrame(floor, kLargeRepeats);
  const Rate hostLarge = largeFrame(host, kLargeRepeats);

  std::printf("kuv-native-host spine benchmark (floor: minimal C host answering {\"ok\":true})\n");
  std::printf("%-44s %12s %12s %10s %s\n", "measure", "host", "floor", "host/floor", "target");
  std::printf("%-44s %12.3f %12.3f %10.2f host - floor = %.3f ms (target <= 2 ms)\n",
              "(a) start to first reply, median of 301 [ms]", hostStart.medianMs,
              floorStart.medianMs, hostStart.medianMs / floorStart.medianMs,
              hostStart.medianMs - floorStart.medianMs);
  std::printf("%-44s %12.0f %12.0f %10.2f >= 200000/s\n", "(b) 100,000 small messages [msg/s]",
              hostRate.perSecond, floorRate.perSecond, hostRate.perSecond / floorRate.perSecond);
  std::printf("%-44s %12.3f %12.3f %10.2f < 20 ms\n", "(c) 4 MiB frame answered, median of 21 [ms]",
              hostLarge.perSecond, floorLarge.perSecond,
              hostLarge.perSecond / floorLarge.perSecond);
  const long hostPeak = std::max({hostStart.peakKiB, hostRate.peakKiB, hostLarge.peakKiB});
  const long floorPeak = std::max({floorStart.peakKiB, floorRate.peakKiB, floorLarge.peakKiB});
  std::printf("%-44s %12.2f %12.2f %10.2f < 10 MiB\n", "peak RSS over all runs [MiB]",
              hostPeak / 1024.0, floorPeak / 1024.0,
              static_cast<double>(hostPeak) / static_cast<double>(floorPeak));
  std::printf("%-44s %12.2f %12.2f\n", "peak RSS (a) start-up only [MiB]",
              hostStart.peakKiB / 1024.0, floorStart.peakKiB / 1024.0);
  std::printf("%-44s %12.2f %12.2f\n", "peak RSS (c) 4 MiB frames [MiB]",
              hostLarge.peakKiB / 1024.0, floorLarge.peakKiB / 1024.0);
  return 0;
}
