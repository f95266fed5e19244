// Native messages through real browsers: kuv-native-host against a minimal C
// host that answers without looking (the floor), in headless Chromium and
// Firefox, in one run. The floor runs twice: answering {"ok":true}, and
// answering with the very bytes kuv-native-host answers (taken from it over a
// pipe before the browser starts), so that what a longer reply costs in the
// browser is told apart from what the host's own work costs. The test
// extension measures, per round,
//   (a) messages per second over one connectNative port, one at a time,
//   (b) the same with all messages posted at once,
//   (c) the time of sequential sendNativeMessage calls (a host process each),
// for every host. One at a time and by sendNativeMessage the hosts take
// turns message by message; the bursts run back to back, rotating which goes
// first. Prints medians and ratios. A cost is the median over the rounds of
// one host's time over another's in the same round: the machine's load
// changes from round to round, and neighbouring runs share most of it.
//
//   kuv-bench-browsers [--messages N] [--sends N] [--rounds N]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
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
constexpr const char* kSameReplyFloorHostName = "com.tamsory.kuv.bench.floor.same";

struct Settings {
  std::uint64_t messages = 1000;
  std::uint64_t sends = 50;
  std::uint64_t rounds = 10;
};

struct Host {
  const char* label;
  std::string name;  // manifest name
};

// kuv-native-host first: the costs are its time over each floor's.
const std::vector<Host> kHosts = {{"kuv-native-host", kuv::test::kNativeHostName},
                                  {"C floor host", kFloorHostName},
                                  {"C floor, same reply", kSameReplyFloorHostName}};
constexpr std::size_t kKuv = 0;
constexpr std::size_t kFloor = 1;
constexpr std::size_t kSameReplyFloor = 2;

std::size_t hostIndex(const std::string& name) {
  for (std::size_t i = 0; i < kHosts.size(); ++i) {
    if (kHosts[i].name == name) return i;
  }
  kuv::bench::fail("a report names an unknown host: " + name);
}
const std::vector<std::pair<const char*, const char*>> kKinds = {{"serial", "port, one at a time"},
                                                                 {"burst", "port, all at once"},
                                                                 {"send", "sendNativeMessage"}};

const json kQuery = {{"action", "option-state-v20"}};

// Step names: "<kind>/<round>", with "/<host>" for a burst (one step per host).
std::vector<Step> plan(const Settings& settings) {
  const json& query = kQuery;
  std::vector<Step> steps;
  // Round 0 warms up the browser, the page cache and both hosts; it is not counted.
  for (std::uint64_t round = 0; round <= settings.rounds; ++round) {
    // Rotate which host goes first, so that none always follows another.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < kHosts.size(); ++i) order.push_back((round + i) % kHosts.size());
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

// What kuv-native-host answers to `message`, started as the browser starts it
// (the environment without a display, HOME of the run) over a pipe.
std::string kuvReply(const fs::path& host, const fs::path& home, const json& message) {
  kuv::test::SpawnOptions options;
  options.program = host.string();
  options.args = {"chrome-extension://" + std::string(kuv::test::kChromiumExtensionId) + "/"};
  options.env = {{"HOME", home.string()}};
  options.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY"};
  auto child = kuv::test::Subprocess::spawn(options);
  if (!child) bench::fail("cannot start " + host.string());
  child->writeStdin(kuv::test::frame(message.dump()));
  auto reply = kuv::test::readFrame(*child, std::chrono::seconds(10));
  child->closeStdin();
  if (!reply || child->wait(std::chrono::seconds(10)) != 0) {
    bench::fail("kuv-native-host gave no reply over a pipe: " + child->stderrText());
  }
  return *reply;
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
  const fs::path sameReplyFloor = run.hostFolder() / "kuv-bench-floor-host-same-reply";
  fs::copy_file(KUV_FLOOR_HOST_PATH, sameReplyFloor, fs::copy_options::overwrite_existing);
  const std::string reply = kuvReply(run.hostFolder() / "kuv-native-host", home, kQuery);
  std::ofstream(sameReplyFloor.string() + ".reply", std::ios::binary) << reply;
  must(run.addHostManifest(kSameReplyFloorHostName, sameReplyFloor));
  const auto steps = plan(settings);
  must(run.launch(steps));
  must(run.waitUntilDone(std::chrono::seconds(1800)));
  must(run.close());
  const auto reports = run.steps();

  // (kind, host) -> milliseconds per counted round
  std::map<std::pair<std::string, std::size_t>, std::vector<double>> times;
  // host -> the reply it gave, to show that the second floor answered alike
  std::map<std::size_t, json> replies;
  const auto record = [&](const std::string& where, const json& outcome, int repeat,
                          const std::string& kind, std::size_t host, bool counted) {
    const double ms = checkedMilliseconds(where, outcome, repeat);
    if (counted) times[{kind, host}].push_back(ms);
    replies.emplace(host, outcome["reply"]);
  };
  for (const Step& step : steps) {
    const std::string where = std::string(name) + ": " + step.name;
    const auto found = reports.find(step.name);
    if (found == reports.end()) bench::fail(where + ": no report");
    const json& outcome = found->second;
    const std::string kind = step.name.substr(0, step.name.find('/'));
    const bool counted = !step.name.starts_with(kind + "/0");
    if (step.hosts.empty()) {
      record(where, outcome, step.repeat, kind, hostIndex(step.host), counted);
      continue;
    }
    if (!outcome.contains("hosts") || !outcome["hosts"].is_array() ||
        outcome["hosts"].size() != kHosts.size()) {
      bench::fail(where + ": " + outcome.dump().substr(0, 500));
    }
    for (const json& each : outcome["hosts"]) {
      record(where, each, step.repeat, kind, hostIndex(each.value("host", "")), counted);
    }
  }
  if (replies[kSameReplyFloor] != replies[kKuv]) {
    bench::fail(std::string(name) + ": the same-reply floor answered " +
                replies[kSameReplyFloor].dump() + ", kuv-native-host " + replies[kKuv].dump());
  }

  // The median over the rounds of a's time over b's in the same round, as a
  // percentage above 1.
  const auto cost = [&](const std::string& kind, std::size_t a, std::size_t b) {
    const auto& as = times[{kind, a}];
    const auto& bs = times[{kind, b}];
    std::vector<double> paired;
    for (std::size_t round = 0; round < as.size() && round < bs.size(); ++round) {
      paired.push_back(as[round] / bs[round]);
    }
    return (bench::median(paired) - 1.0) * 100.0;
  };

  std::printf(
      "\n%s: %llu messages per port run, %llu sendNativeMessage calls, %llu rounds after a "
      "warm-up; replies of %zu bytes (kuv-native-host, same-reply floor) and 11 bytes (floor)\n",
      name, static_cast<unsigned long long>(settings.messages),
      static_cast<unsigned long long>(settings.sends),
      static_cast<unsigned long long>(settings.rounds), reply.size());
  std::printf("  %-22s %16s %16s %16s %11s %11s %11s\n", "", "kuv-native-host", "C floor host",
              "floor same reply", "kuv/floor", "kuv/same", "same/floor");
  for (const auto& [kind, label] : kKinds) {
    const bool send = std::string(kind) == "send";
    const auto shown = [&](std::size_t host) {
      const double ms = bench::median(times[{kind, host}]);
      return send ? ms : static_cast<double>(settings.messages) / ms * 1000.0;
    };
    std::printf("  %-22s %12.0f %s %12.0f %s %12.0f %s %+10.1f%% %+10.1f%% %+10.1f%%\n", label,
                shown(kKuv), send ? "ms   " : "msg/s", shown(kFloor), send ? "ms   " : "msg/s",
                shown(kSameReplyFloor), send ? "ms   " : "msg/s", cost(kind, kKuv, kFloor),
                cost(kind, kKuv, kSameReplyFloor), cost(kind, kSameReplyFloor, kFloor));
    std::printf("    ms per round: kuv-native-host %s; floor %s; floor same reply %s\n",
                bench::twoDecimals(times[{kind, kKuv}]).c_str(),
                bench::twoDecimals(times[{kind, kFloor}]).c_str(),
                bench::twoDecimals(times[{kind, kSameReplyFloor}]).c_str());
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
      "answers {\"ok\":true} unread, and against the same C host answering kuv-native-host's\n"
      "own reply bytes; message {\"action\":\"option-state-v20\"}. a/b = the median of a's\n"
      "time over b's in the same round, as a cost above 1 (positive: a is slower).\n");
  for (const Browser browser : {Browser::chromium, Browser::firefox}) measure(browser, settings);
  return 0;
}
