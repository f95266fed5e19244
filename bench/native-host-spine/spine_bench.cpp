// Measures kuv-native-host against a host that does no work, in one run:
//   (a) process start to first reply of "option-state-v20",
//   (b) messages per second for 100,000 small messages through one process,
//   (c) one 4 MiB inbound frame decoded and answered,
// and the host's peak resident set size. Prints a table with ratios.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string frame(const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out = {static_cast<char>(n & 0xffU), static_cast<char>((n >> 8U) & 0xffU),
                     static_cast<char>((n >> 16U) & 0xffU), static_cast<char>((n >> 24U) & 0xffU)};
  return out + body;
}

struct Child {
  pid_t pid = -1;
  int in = -1;   // our end of its stdin
  int out = -1;  // our end of its stdout
};

// No DISPLAY for the child: the benchmark measures the host, not an X server.
std::vector<char*> environmentWithoutDisplay() {
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("DISPLAY=", 0) != 0) {
      env.push_back(*e);
    }
  }
  env.push_back(nullptr);
  return env;
}

Child spawnHost(const char* program) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv = {const_cast<char*>(program), nullptr};
  auto env = environmentWithoutDisplay();
  Child child;
  if (posix_spawn(&child.pid, program, &actions, nullptr, argv.data(), env.data()) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  child.in = in[1];
  child.out = out[0];
  return child;
}

bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool readExactly(int fd, char* buffer, std::size_t n) {
  std::size_t held = 0;
  while (held < n) {
    const ssize_t got = ::read(fd, buffer + held, n - held);
    if (got <= 0) {
      return false;
    }
    held += static_cast<std::size_t>(got);
  }
  return true;
}

bool readReply(int fd, std::string& body) {
  char header[4];
  if (!readExactly(fd, header, 4)) {
    return false;
  }
  std::uint32_t n = 0;
  for (int i = 3; i >= 0; --i) {
    n = (n << 8U) | static_cast<unsigned char>(header[i]);
  }
  body.resize(n);
  return readExactly(fd, body.data(), n);
}

// The child's own peak resident set (VmHWM) in KiB. wait4's ru_maxrss is no
// use here: after posix_spawn it also counts this process's memory.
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

// Ends the child (after its last reply) and gives its peak RSS in KiB.
long finish(Child& child) {
  const long peak = peakResidentKiB(child.pid);
  ::close(child.in);
  std::string rest;
  while (readReply(child.out, rest)) {
  }
  ::close(child.out);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "host ended badly (status %d)\n", status);
    std::exit(1);
  }
  return peak;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct StartUp {
  double medianMs;
  long peakKiB;
};

double oneStart(const char* program, long& peak) {
  static const std::string query = frame(R"({"action":"option-state-v20"})");
  std::string reply;
  const auto start = Clock::now();
  Child child = spawnHost(program);
  if (!writeAll(child.in, query) || !readReply(child.out, reply)) {
    std::fprintf(stderr, "no reply from %s\n", program);
    std::exit(1);
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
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
  return {{median(hostMs), hostPeak}, {median(floorMs), floorPeak}};
}

struct Rate {
  double perSecond;
  long peakKiB;
};

Rate messageRate(const char* program, int count) {
  const std::string one = frame(R"({"type":"bench-unknown","requestId":"r"})");
  std::string all;
  all.reserve(one.size() * static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    all += one;
  }
  Child child = spawnHost(program);
  std::string reply;
  // Warm-up: the process is up and its first reply is out before the clock starts.
  writeAll(child.in, one);
  readReply(child.out, reply);
  const auto start = Clock::now();
  std::thread writer([&] { writeAll(child.in, all); });
  for (int i = 0; i < count; ++i) {
    if (!readReply(child.out, reply)) {
      std::fprintf(stderr, "reply %d missing from %s\n", i, program);
      std::exit(1);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  writer.join();
  return {count / seconds, finish(child)};
}

Rate largeFrame(const char* program, int repeats) {
  std::string body = R"({"type":"bench-unknown","padding":")";
  body.append(4'194'304 - body.size() - 2, 'a');
  body += "\"}";
  const std::string big = frame(body);
  Child child = spawnHost(program);
  std::string reply;
  writeAll(child.in, frame("{}"));
  readReply(child.out, reply);
  std::vector<double> ms;
  for (int i = 0; i < repeats; ++i) {
    const auto start = Clock::now();
    std::thread writer([&] { writeAll(child.in, big); });
    if (!readReply(child.out, reply)) {
      std::fprintf(stderr, "no reply to the large frame from %s\n", program);
      std::exit(1);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    writer.join();
  }
  return {median(ms), finish(child)};
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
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
