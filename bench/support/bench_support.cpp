/*
 * Runs programs as child processes on pipes, exchanges length-prefixed frames with them and
 * gathers their figures. Workspace::variables() can feed childEnvironment(), whose result is the
 * environment Child::spawn() takes; frames then pass through in() and out() until reap() collects
 * the exit. Setup errors end the process through fail(), while the frame readers report failure to
 * their caller. Two function-local statics are shared: the name fail() prints, and the workspace
 * path that Workspace sets and clears and fail() removes.
 */
#include "bench_support.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>

#include "platform/native_messaging.hpp"

extern char** environ;

namespace kuv::bench {
namespace {

namespace fs = std::filesystem;

std::string& failureName() {
  static std::string name = "bench";
  return name;
}

// The open workspace, for fail(): std::exit runs no destructors.
fs::path& openWorkspace() {
  static fs::path root;
  return root;
}

}  // namespace

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void nameForFailures(std::string name) {
  failureName() = std::move(name);
}

void fail(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", failureName().c_str(), what.c_str());
  if (!openWorkspace().empty()) {
    // The error_code overload keeps a failed removal from throwing, so the exit below is still
    // reached.
    std::error_code ec;
    fs::remove_all(openWorkspace(), ec);
  }
  std::exit(1);
}

std::vector<std::string> childEnvironment(const std::map<std::string, std::string>& extra,
                                          const std::vector<std::string>& dropped) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // An entry without '=' makes find() return npos, and substr() then takes the whole entry as
    // the name.
    const auto name = entry.substr(0, entry.find('='));
    if (extra.count(name) == 0 &&
        std::find(dropped.begin(), dropped.end(), name) == dropped.end()) {
      out.push_back(entry);
    }
  }
  for (const auto& [name, value] : extra) {
    out.push_back(name + "=" + value);
  }
  return out;
}

Child::Child(pid_t pid, platform::FileDescriptor in, platform::FileDescriptor out)
    : pid_(pid), in_(std::move(in)), out_(std::move(out)) {}

// The source is left with pid -1, so its destructor neither kills nor waits for the child that now
// belongs to this object.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), in_(std::move(other.in_)), out_(std::move(other.out_)) {}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

Child Child::spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   int stdoutFd, int stderrFd) {
  int in[2];
  // Stays -1 when the caller supplies stdoutFd; closeOut() then has nothing to close.
  int out[2] = {-1, -1};
  // Close-on-exec keeps our pipe ends out of the child. If it inherited the write end of its own
  // stdin, it would never see end of input there. The dup2 copies made below do not carry the
  // flag, so descriptors 0 and 1 survive the exec.
  if (::pipe2(in, O_CLOEXEC) != 0) {
    fail("pipe failed");
  }
  platform::FileDescriptor childIn(in[0]);
  platform::FileDescriptor ourIn(in[1]);
  if (stdoutFd < 0 && ::pipe2(out, O_CLOEXEC) != 0) {
    fail("pipe failed");
  }
  platform::FileDescriptor ourOut(out[0]);
  platform::FileDescriptor childOut(out[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, childIn.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, stdoutFd < 0 ? childOut.get() : stdoutFd, 1);
  if (stderrFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
  }
  std::vector<char*> args;
  for (const auto& arg : argv) {
    // posix_spawnp wants mutable pointers; these borrow the strings of argv, which outlive the
    // call.
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : env) {
    envp.push_back(const_cast<char*>(entry.c_str()));
  }
  envp.push_back(nullptr);
  pid_t pid = -1;
  // Returns an error number instead of setting errno. The PATH searched is this process's, not the
  // one in env.
  const int started = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) {
    fail("cannot start " + argv[0]);
  }
  return Child(pid, std::move(ourIn), std::move(ourOut));
}

void Child::closeIn() {
  if (in_.get() >= 0) {
    (void)in_.close();
  }
}

void Child::closeOut() {
  if (out_.get() >= 0) {
    (void)out_.close();
  }
}

// Blocks until the child exits, so one that reads stdin to its end needs closeIn() first. Call it
// once, and read peakResidentKiB() before it: afterwards pid() is -1.
double Child::reap(const std::string& what) {
  int status = 0;
  rusage resources{};
  while (::wait4(pid_, &status, 0, &resources) < 0) {
    if (errno != EINTR) {
      fail("wait4 failed");
    }
  }
  // Cleared before the status check, because the pid is already reaped and may be reused; the
  // destructor must not signal it.
  pid_ = -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // The number printed is the raw wait status: an exit code of 1 shows as 256.
    fail(what + " ended with status " + std::to_string(status));
  }
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(resources.ru_utime) + seconds(resources.ru_stime);
}

long peakResidentKiB(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE* status = std::fopen(path.c_str(), "r");
  if (status == nullptr) {
    return -1;
  }
  long kib = -1;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    // Lines with another label fail at the literal text and leave kib at -1. The space in the
    // format matches any run of blanks or tabs.
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) {
      break;
    }
  }
  std::fclose(status);
  return kib;
}

bool readExactly(int fd, char* buffer, std::size_t n) {
  std::size_t held = 0;
  while (held < n) {
    const ssize_t got = ::read(fd, buffer + held, n - held);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // Zero means end of input, so a frame cut short is reported as failure. A request for zero
    // bytes succeeds without reading.
    if (got <= 0) {
      return false;
    }
    held += static_cast<std::size_t>(got);
  }
  return true;
}

bool readFrame(int fd, std::string& body) {
  unsigned char header[4];
  if (!readExactly(fd, reinterpret_cast<char*>(header), 4)) {
    return false;
  }
  // Decodes little-endian whatever the host order: bytes 44, 1, 0, 0 give 44 + 256 = 300. Widening
  // before the shift keeps the top byte out of a signed int's sign bit.
  const std::uint32_t n = header[0] | (std::uint32_t{header[1]} << 8U) |
                          (std::uint32_t{header[2]} << 16U) | (std::uint32_t{header[3]} << 24U);
  body.resize(n);
  return readExactly(fd, body.data(), n);
}

std::optional<nlohmann::json> readJsonFrame(int fd) {
  std::string body;
  if (!readFrame(fd, body)) {
    return std::nullopt;
  }
  // With exceptions switched off, bad JSON comes back as a discarded value. An empty body ends up
  // there too.
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded()) {
    return std::nullopt;
  }
  return parsed;
}

std::string frame(std::string_view body) {
  std::string out = platform::lengthPrefix(body.size());
  out += body;
  return out;
}

void fillRandom(char* data, std::size_t n, std::mt19937_64& random) {
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t word = random();
    // The last word is cut to fit: for n = 20 the copies are 8, 8 and 4 bytes.
    std::memcpy(data + i, &word, std::min<std::size_t>(8, n - i));
  }
}

void writeTextFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

bool sameContents(const fs::path& a, const fs::path& b) {
  const platform::FileDescriptor fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
  const platform::FileDescriptor fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
  if (fa.get() < 0 || fb.get() < 0) {
    fail("cannot open " + a.string() + " or " + b.string());
  }
  std::vector<char> ba(kMiB);
  std::vector<char> bb(kMiB);
  for (;;) {
    const ssize_t na = ::read(fa.get(), ba.data(), ba.size());
    // Asking b for exactly as many bytes as a returned keeps the two in step even when a's read is
    // short.
    if (na < 0 || !readExactly(fb.get(), bb.data(), static_cast<std::size_t>(na)) ||
        std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) != 0) {
      return false;
    }
    if (na == 0) {
      // Here a has ended and all its bytes matched; one more read tells whether b is longer.
      char extra = 0;
      return ::read(fb.get(), &extra, 1) == 0;
    }
  }
}

Workspace::Workspace(const std::string& name) {
  std::string pattern = "/var/tmp/" + name + ".XXXXXX";
  // mkdtemp replaces the X's in place, so pattern holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    fail("cannot create a folder under /var/tmp");
  }
  root_ = pattern;
  // Registered before anything else can fail, so that fail() below removes the half-made folder.
  // There is a single slot, so keep one Workspace open at a time.
  openWorkspace() = root_;
  for (const auto& dir : {downloads(), root_ / "config", root_ / "cache", root_ / "tmp"}) {
    fs::create_directories(dir);
  }
  FILE* dirs = std::fopen((root_ / "config" / "user-dirs.dirs").c_str(), "w");
  if (dirs == nullptr) {
    fail("cannot write user-dirs.dirs");
  }
  // $HOME is written literally, for the reader of the file to expand; with HOME from variables()
  // it gives downloads().
  std::fputs("XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", dirs);
  std::fclose(dirs);
}

Workspace::~Workspace() {
  openWorkspace().clear();
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::map<std::string, std::string> Workspace::variables() const {
  return {{"HOME", (root_ / "home").string()},
          {"XDG_CONFIG_HOME", (root_ / "config").string()},
          {"XDG_CACHE_HOME", (root_ / "cache").string()},
          {"TMPDIR", (root_ / "tmp").string()}};
}

void Series::add(const Usage& usage) {
  wall.push_back(usage.wall);
  cpu.push_back(usage.cpu);
  peakKiB = std::max(peakKiB, usage.peakKiB);
}

// Takes a copy, so sorting leaves the caller's run order alone. The list must not be empty. For 4,
// 1, 3, 2 the result is (2 + 3) / 2 = 2.5.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string twoDecimals(const std::vector<double>& values) {
  std::string text;
  for (const double v : values) {
    char one[32];
    std::snprintf(one, sizeof one, "%s%.2f", text.empty() ? "" : " ", v);
    text += one;
  }
  return text;
}

void readFlags(int argc, char** argv, const std::map<std::string, std::uint64_t*>& flags,
               const std::string& usage) {
  // argc counts the program name, so complete pairs make it odd.
  if (argc % 2 == 0) {
    fail("flags come in pairs: " + usage);
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    const auto flag = flags.find(argv[i]);
    if (flag == flags.end()) {
      fail(std::string("unknown flag ") + argv[i]);
    }
    const char* text = argv[i + 1];
    char* end = nullptr;
    const unsigned long long n = std::strtoull(text, &end, 10);
    // No digits leave end at text, and trailing characters leave it short of the terminator: "12k"
    // stops at the k and is refused.
    if (end == text || *end != '\0' || n == 0) {
      fail(std::string("not a positive number: ") + text);
    }
    *flag->second = n;
  }
}

}  // namespace kuv::bench
