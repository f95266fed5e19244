// Start-up cost of self-confinement, as a ratio against the same program
// running unconfined, in alternating rounds of one invocation:
//
//   (a) kuv-extension-host from start to its reply to one small message (a
//       browser may start it for every message);
//   (b) kuv-torrent from start to exit on a small torrent whose data is
//       already complete (it confines itself, executes kuv-torrent-engine,
//       which confines itself again, starts the engine, checks the data and
//       ends).
//
// Unconfined is the program as it runs on a kernel without Landlock: the
// Landlock calls fail with ENOSYS under a seccomp filter. The confined side
// runs under a filter of the same shape that fails three calls the programs
// never make, so that the filter's own cost is on both sides.
//
// Flags (defaults): --starts 301 --runs 31
#include <fcntl.h>
#include <linux/landlock.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "platform/file_descriptor.hpp"
#include "platform/full_write.hpp"

namespace {

namespace fs = std::filesystem;
using kuv::bench::Clock;

const std::vector<std::string> kUnconfined = {
    KUV_FAILING_CALLS_PATH, "ENOSYS",
    "landlock_create_ruleset,landlock_add_rule,landlock_restrict_self"};
const std::vector<std::string> kConfined = {KUV_FAILING_CALLS_PATH, "ENOSYS",
                                            "acct,swapon,swapoff"};

std::vector<std::string> through(const std::vector<std::string>& launcher, const char* program,
                                 const std::vector<std::string>& args) {
  std::vector<std::string> argv = launcher;
  argv.emplace_back(program);
  argv.emplace_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

double hostStart(const std::vector<std::string>& launcher, const std::vector<std::string>& env,
                 int quiet) {
  static const std::string message =
      kuv::bench::frame(R"({"action":"kuv-safari-zip-abort","transferId":"x"})");
  const auto start = Clock::now();
  kuv::bench::Child child =
      kuv::bench::Child::spawn(through(launcher, KUV_EXTENSION_HOST_PATH, {}), env, -1, quiet);
  if (!kuv::platform::writeAll(child.in(), message)) {
    kuv::bench::fail("kuv-extension-host closed its input");
  }
  const auto reply = kuv::bench::readJsonFrame(child.out());
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!reply || *reply != nlohmann::json{{"ok", true}}) {
    kuv::bench::fail("kuv-extension-host answered " + (reply ? reply->dump() : "nothing"));
  }
  child.closeIn();
  child.closeOut();
  (void)child.reap("kuv-extension-host");
  return ms;
}

double torrentRun(const std::vector<std::string>& launcher, const std::vector<std::string>& env,
                  const fs::path& torrent, const fs::path& data, int quiet) {
  const kuv::platform::FileDescriptor events(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  const auto start = Clock::now();
  kuv::bench::Child child = kuv::bench::Child::spawn(
      through(launcher, KUV_TORRENT_PATH, {"-source", torrent.string(), "-dir", data.string()}),
      env, events.get(), quiet);
  child.closeIn();
  (void)child.reap("kuv-torrent");
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report(const char* what, const std::vector<double>& confined,
            const std::vector<double>& unconfined) {
  const double c = kuv::bench::median(confined);
  const double u = kuv::bench::median(unconfined);
  std::printf(
      "%-44s confined %8.3f ms   unconfined %8.3f ms   confined/unconfined %.3f   "
      "difference %+.3f ms\n",
      what, c, u, c / u, c - u);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  kuv::bench::nameForFailures("confinement bench");
  std::uint64_t starts = 301;
  std::uint64_t runs = 31;
  kuv::bench::readFlags(argc, argv, {{"--starts", &starts}, {"--runs", &runs}},
                        "--starts N --runs N");
  const long abi =
      ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi <= 0) kuv::bench::fail("this kernel offers no Landlock: there is nothing to compare");

  kuv::bench::Workspace workspace("kuv-bench-confinement");
  std::vector<std::string> env = kuv::bench::childEnvironment(workspace.variables(), {});
  const kuv::platform::FileDescriptor quiet(::open("/dev/null", O_WRONLY | O_CLOEXEC));

  // A small torrent whose data is complete where the runs save it.
  const fs::path data = workspace.root() / "data";
  fs::create_directories(data);
  std::mt19937_64 random(36);
  std::string bytes(1024 * 1024, '\0');
  kuv::bench::fillRandom(bytes.data(), bytes.size(), random);
  kuv::bench::writeTextFile(data / "content.bin", bytes);
  const fs::path torrent = workspace.root() / "t.torrent";
  const std::string make = "mktorrent -l 16 -o '" + torrent.string() + "' '" +
                           (data / "content.bin").string() + "' >/dev/null";
  if (std::system(make.c_str()) != 0) kuv::bench::fail("mktorrent failed");

  std::printf(
      "Start-up cost of self-confinement (kernel's Landlock ABI %ld), medians of "
      "alternating rounds\n",
      abi);
  std::vector<double> hostConfined;
  std::vector<double> hostUnconfined;
  for (std::uint64_t i = 0; i < starts; ++i) {
    if (i % 2 == 0) {
      hostConfined.push_back(hostStart(kConfined, env, quiet.get()));
      hostUnconfined.push_back(hostStart(kUnconfined, env, quiet.get()));
    } else {
      hostUnconfined.push_back(hostStart(kUnconfined, env, quiet.get()));
      hostConfined.push_back(hostStart(kConfined, env, quiet.get()));
    }
  }
  report("kuv-extension-host start to first reply", hostConfined, hostUnconfined);

  std::vector<double> torrentConfined;
  std::vector<double> torrentUnconfined;
  for (std::uint64_t i = 0; i < runs; ++i) {
    if (i % 2 == 0) {
      torrentConfined.push_back(torrentRun(kConfined, env, torrent, data, quiet.get()));
      torrentUnconfined.push_back(torrentRun(kUnconfined, env, torrent, data, quiet.get()));
    } else {
      torrentUnconfined.push_back(torrentRun(kUnconfined, env, torrent, data, quiet.get()));
      torrentConfined.push_back(torrentRun(kConfined, env, torrent, data, quiet.get()));
    }
  }
  report("kuv-torrent start to exit (1 MiB, complete)", torrentConfined, torrentUnconfined);
  return 0;
}
