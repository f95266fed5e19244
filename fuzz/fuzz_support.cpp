/*
 * Reports broken properties by aborting, and moves fuzz input and output through in-memory files.
 */
#include "fuzz/fuzz_support.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/full_write.hpp"

namespace kuv::fuzz {

void fail(const char* property) {
  std::fprintf(stderr, "fuzz property broken: %s\n", property);
  std::abort();
}

platform::FileDescriptor memoryFile(std::string_view bytes) {
  platform::FileDescriptor fd(::memfd_create("kuv-fuzz", MFD_CLOEXEC));
  check(fd.get() >= 0, "an in-memory file can be made");
  check(platform::writeAll(fd.get(), bytes), "the input fits in an in-memory file");
  // Writing left the offset at the end, where a reader would see no input.
  check(::lseek(fd.get(), 0, SEEK_SET) == 0, "an in-memory file can be rewound");
  return fd;
}

std::string contents(int fd) {
  std::string out;
  char buffer[65536];
  off_t at = 0;
  for (;;) {
    // pread takes its own position, so the descriptor's offset neither matters nor moves.
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
    check(got >= 0, "an in-memory file can be read back");
    if (got == 0) {
      return out;
    }
    out.append(buffer, static_cast<std::size_t>(got));
    at += got;
  }
}

// Empty pieces are kept: a, NUL, NUL, b gives "a", "" and "b", and empty input gives one empty
// string.
std::vector<std::string> splitAtNul(std::string_view bytes) {
  std::vector<std::string> pieces;
  for (;;) {
    const auto end = bytes.find('\0');
    pieces.emplace_back(bytes.substr(0, end));
    if (end == std::string_view::npos) {
      return pieces;
    }
    bytes.remove_prefix(end + 1);
  }
}

}  // namespace kuv::fuzz
