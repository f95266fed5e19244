// Runs a program with the openat2 system call failing as it fails on kernels
// older than 5.6 (ENOSYS) or under a container's seccomp profile that refuses
// it (EPERM), so that the code paths for such systems run on this one:
//
//   kuv-test-no-openat2 ENOSYS|EPERM PROGRAM ARGV0 [ARGUMENTS...]
//
// The filter is inherited by every process the program starts. Before the
// program is executed, openat2 is tried once: when it does not fail as asked,
// nothing is run (exit status 125), so a test can never pass without the
// filter in place.
#include <fcntl.h>
#include <linux/openat2.h>
#include <seccomp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

namespace {

struct FilterRelease {
  void operator()(void* filter) const { seccomp_release(filter); }
};

constexpr int kUsage = 2;
constexpr int kNotInstalled = 125;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s ENOSYS|EPERM PROGRAM ARGV0 [ARGUMENTS...]\n", argv[0]);
    return kUsage;
  }
  const std::string_view name = argv[1];
  int error = 0;
  if (name == "ENOSYS") {
    error = ENOSYS;
  } else if (name == "EPERM") {
    error = EPERM;
  } else {
    std::fprintf(stderr, "%s: unknown error %s\n", argv[0], argv[1]);
    return kUsage;
  }
  {
    const std::unique_ptr<void, FilterRelease> filter(seccomp_init(SCMP_ACT_ALLOW));
    if (!filter ||
        seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(static_cast<std::uint32_t>(error)),
                         SCMP_SYS(openat2), 0) != 0 ||
        seccomp_load(filter.get()) != 0) {
      std::fprintf(stderr, "%s: the seccomp filter could not be installed\n", argv[0]);
      return kNotInstalled;
    }
  }
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  errno = 0;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how);
  if (fd >= 0 || errno != error) {
    std::fprintf(stderr, "%s: openat2 did not fail with %s but gave %ld (%s)\n", argv[0], argv[1],
                 fd, std::strerror(errno));
    return kNotInstalled;
  }
  char* program = argv[2];
  ::execv(program, argv + 3);
  std::fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], program, std::strerror(errno));
  return 127;
}
