// Runs a program with system calls failing as they fail on other systems, so
// that the code paths for such systems run on this one:
//
//   kuv-test-failing-calls ERROR CALL[,CALL...] PROGRAM ARGV0 [ARGUMENTS...]
//
// ERROR is ENOSYS (a kernel without the call), EPERM (a container's seccomp
// profile refusing it) or EOPNOTSUPP (Landlock built in but disabled), CALL a
// system call's name: openat2 fails as before 5.6, the three landlock_* calls
// as without Landlock. The filter is inherited by every process the program
// starts. Before the program is executed, openat2 and landlock_create_ruleset
// are tried once when named: when one does not fail as asked, nothing is run
// (exit status 125), so a test can never pass without the filter in place.
#include <fcntl.h>
#include <linux/landlock.h>
#include <linux/openat2.h>
#include <seccomp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct FilterRelease {
  void operator()(void* filter) const { seccomp_release(filter); }
};

constexpr int kUsage = 2;
constexpr int kNotInstalled = 125;

std::vector<std::string> splitCalls(std::string_view text) {
  std::vector<std::string> calls;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    calls.emplace_back(text.substr(at, comma - at));
    at = comma + 1;
  }
  return calls;
}

// Tries `call` harmlessly; its result, or 0 when it cannot be tried here.
long tryCall(const std::string& call) {
  if (call == "openat2") {
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    return ::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how);
  }
  if (call == "landlock_create_ruleset") {
    return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: %s ENOSYS|EPERM|EOPNOTSUPP CALL[,CALL...] PROGRAM ARGV0 [ARGUMENTS...]\n",
                 argv[0]);
    return kUsage;
  }
  const std::map<std::string_view, int> errors = {
      {"ENOSYS", ENOSYS}, {"EPERM", EPERM}, {"EOPNOTSUPP", EOPNOTSUPP}};
  const auto named = errors.find(argv[1]);
  if (named == errors.end()) {
    std::fprintf(stderr, "%s: unknown error %s\n", argv[0], argv[1]);
    return kUsage;
  }
  const int error = named->second;
  const std::vector<std::string> calls = splitCalls(argv[2]);
  {
    const std::unique_ptr<void, FilterRelease> filter(seccomp_init(SCMP_ACT_ALLOW));
    bool installed = filter != nullptr;
    for (const auto& call : calls) {
      const int number = seccomp_syscall_resolve_name(call.c_str());
      installed = installed && number != __NR_SCMP_ERROR &&
                  seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(static_cast<std::uint32_t>(error)),
                                   number, 0) == 0;
    }
    if (!installed || seccomp_load(filter.get()) != 0) {
      std::fprintf(stderr, "%s: the seccomp filter for %s could not be installed\n", argv[0],
                   argv[2]);
      return kNotInstalled;
    }
  }
  for (const auto& call : calls) {
    errno = 0;
    const long result = tryCall(call);
    if (result != 0 && (result >= 0 || errno != error)) {
      std::fprintf(stderr, "%s: %s did not fail with %s but gave %ld (%s)\n", argv[0], call.c_str(),
                   argv[1], result, std::strerror(errno));
      return kNotInstalled;
    }
  }
  char* program = argv[3];
  ::execv(program, argv + 4);
  std::fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], program, std::strerror(errno));
  return 127;
}
