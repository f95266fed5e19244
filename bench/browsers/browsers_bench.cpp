// Native messages through real browsers: kuv-native-host against a minimal C
// host that answers without looking (the floor), in headless Chromium and
// Firefox, in one run. The test extension measures, per round,
//   (a) messages per second over one connectNative port, one at a time,
//   (b) the same with all messages posted at once,
//   (c) the time of sequential sendNativeMessage calls (a host process each),
// for both hosts. One at a time and by sendNativeMessage the two hosts take
// turns message by message; the bursts run back to back, alternating which
// goes first. Prints medians and ratios. The host's cost is the median over
// the rounds of its time over the floor's in the same round: the machine's
// load changes from round to round, and neighbouring runs share most of it.
//
//   kuv-bench-browsers [--messages N] [--sends N] [--rounds N]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "browser/browser_run.hpp"

namespace {

namespace bench = kuv::bench;
namespace fs = std::filesystem;
using kuv::test::Browser;
using kuv::test::BrowserRun;
using kuv::test::Step;
using nlohmann::json;

constexpr const char* kFloorHostName = "com.tamsory.kuv.bench.floor";

struct Settings {
  std::uint64_t messages = 1000;
  std::uint64_t sends = 50;
  std::uint64_t rounds = 10;
};

struct Host {
  const char* label;
  std::string name;  // manifest name
};

const std::vector<Host> kHosts = {{"kuv-native-host", kuv::test::kNativeHostName},
                                  {"C floor host", kFloorHostName}};
const std::vector<std::pair<const char*, const char*>> kKinds = {{"serial", "port, one at a time"},
                                                                 {"burst", "port, all at once"},
                                                                 {"send", "sendNativeMessage"}};

// Step names: "<kind>/<round>", with "/<host>" for a burst (one step per host).
std::vector<Step> plan(const Settings& settings) {
  const json query = {{"action", "option-state-v20"}};
  std::vector<Step> steps;
  // Round 0 warms up the browser, the page cache and both hosts; it is not counted.
  for (std::uint64_t round = 0; round <= settings.rounds; ++round) {
    // Alternate which host goes first, so that neither always follows the other.
    std::vector<std::size_t> order = {round % 2, 1 - round % 2};
    std::vector<std::string> names;
    for (const std::size_t host : order) names.push_back(kHosts[host].name);
    const std::string suffix = "/" + std::to_string(round);
    // One at a time, the hosts take turns message by message.
    steps.push_back(
        {"serial" + suffix, "", true, query, static_cast<int>(settings.messages), false, names});
    for (const std::size_t host : order) {
      steps.push_back({"burst" + suffix + "/" + std::to_string(host), kHosts[host].name, true,
                       query, static_cast<int>(settings.messages), true});
    }
    steps.push_back(
        {"send" + suffix, "", false, query, static_cast<int>(settings.sends), false, names});
  }
  return steps;
}

// A repeated step's outcome for one host: every reply there, alike and "ok".
double checkedMilliseconds(const std::string& where, const json& outcome, int repeat) {
  if (!outcome.contains("milliseconds") || outcome.value("differing", -1) != 0 ||
      outcome.value("replies", 0) != repeat || !outcome["reply"].is_object() ||
      outcome["reply"].value("ok", false) != true) {
    bench::fail(where + ": " + outcome.dump());
  }
  return outcome["milliseconds"].get<double>();
}

void must(const std::string& failure) {
  if (!failure.empty()) bench::fail(failure);
}

void measure(Browser browser, const Settings& settings) {
  const char* name = kuv::test::browserName(browser);
  bench::Workspace workspace(std::string("kuv-bench-browsers-") + name);
  const fs::path home = workspace.root() / "browser-home";
  fs::create_directories(home);
  BrowserRun run(browser, workspace.root() / "run", home);
  must(run.installHosts());
  const fs::path floor = run.hostFolder() / "kuv-bench-floor-host";
  fs::copy_file(KUV_FLOOR_HOST_PATH, floor, fs::copy_options::overwrite_existing);
  must(run.addHostManifest(kFloorHostName, floor));
  const auto steps = plan(settings);
  must(run.launch(steps));
  must(run.waitUntilDone(std::chrono::seconds(1800)));
  must(run.close());
  const auto reports = run.steps();

  // (kind, host) -> milliseconds per counted round
  std::map<std::pair<std::string, std::size_t>, std::vector<double>> times;
  for (const Step& step : steps) {
    const std::string where = std::string(name) + ": " + step.name;
    const auto found = reports.find(step.name);
    if (found == reports.end()) bench::fail(where + ": no report");
    const json& outcome = found->second;
    const std::string kind = step.name.substr(0, step.name.find('/'));
    const bool counted = !step.name.starts_with(kind + "/0");
    if (step.hosts.empty()) {
      const double ms = checkedMilliseconds(where, outcome, step.repeat);
      const std::size_t host = step.host == kHosts[0].name ? 0 : 1;
      if (counted) times[{kind, host}].push_back(ms);
      continue;
    }
    if (!outcome.contains("hosts") || !outcome["hosts"].is_array() ||
        outcome["hosts"].size() != kHosts.size()) {
      bench::fail(where + ": " + outcome.dump().substr(0, 500));
    }
    for (const json& each : outcome["hosts"]) {
      const double ms = checkedMilliseconds(where, each, step.repeat);
      const std::size_t host = each.value("host", "") == kHosts[0].name ? 0 : 1;
      if (counted) times[{kind, host}].push_back(ms);
    }
  }

  std::printf(
      "\n%s: %llu messages per port run, %llu sendNativeMessage calls, %llu rounds after a "
      "warm-up\n",
      name, static_cast<unsigned long long>(settings.messages),
      static_cast<unsigned long long>(settings.sends),
      static_cast<unsigned long long>(settings.rounds));
  std::printf("  %-22s %16s %16s %10s %12s\n", "", "kuv-native-host", "C floor host", "kuv/floor",
              "host cost");
  for (const auto& [kind, label] : kKinds) {
    const double kuvMs = bench::median(times[{kind, 0}]);
    const double floorMs = bench::median(times[{kind, 1}]);
    std::vector<double> paired;
    for (std::size_t round = 0; round < times[{kind, 0}].size(); ++round) {
      paired.push_back(times[{kind, 0}][round] / times[{kind, 1}][round]);
    }
    const double cost = (bench::median(paired) - 1.0) * 100.0;
    if (std::string(kind) == "send") {
      std::printf("  %-22s %13.0f ms %13.0f ms %10.2f %+11.1f%%\n", label, kuvMs, floorMs,
                  kuvMs / floorMs, cost);
    } else {
      const auto rate = [&](double ms) {
        return static_cast<double>(settings.messages) / ms * 1000.0;
      };
      std::printf("  %-22s %12.0f msg/s %12.0f msg/s %10.2f %+11.1f%%\n", label, rate(kuvMs),
                  rate(floorMs), rate(kuvMs) / rate(floorMs), cost);
    }
    std::printf("    ms per round: kuv-native-host %s; floor %s\n",
                bench::twoDecimals(times[{kind, 0}]).c_str(),
                bench::twoDecimals(times[{kind, 1}]).c_str());
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bench::nameForFailures("kuv-bench-browsers");
  Settings settings;
  bench::readFlags(argc, argv,
                   {{"--messages", &settings.messages},
                    {"--sends", &settings.sends},
                    {"--rounds", &settings.rounds}},
                   "kuv-bench-browsers [--messages N] [--sends N] [--rounds N]");
  std::printf(
      "Native messages through headless browsers: kuv-native-host against a C host that\n"
      "answers {\"ok\":true} unread; message {\"action\":\"option-state-v20\"}. host cost =\n"
      "the median of the host's time over the floor's in the same round.\n");
  for (const Browser browser : {Browser::chromium, Browser::firefox}) measure(browser, settings);
  return 0;
}
