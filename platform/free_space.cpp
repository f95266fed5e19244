/*
 * Works out room on a file system from a new fstatvfs call each time, so a result is only a
 * snapshot that other writers can outdate.
 */
#include "platform/free_space.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <limits>

namespace kuv::platform {
namespace {

constexpr std::int64_t kMostFreeSpaceKept = std::int64_t{1} << 30;

// A file system that claims blocks above 1 MiB (or none) is not believed.
std::int64_t blockOf(const struct statvfs& info) {
  return std::clamp<std::int64_t>(static_cast<std::int64_t>(info.f_frsize), 1, 1 << 20);
}

}  // namespace

std::int64_t freeSpaceMargin(int fd) {
  struct statvfs info {};
  if (::fstatvfs(fd, &info) != 0) {
    return 0;
  }
  // Floating point keeps the product from overflowing. A file system of 10 GiB gives a margin of
  // 512 MiB; from 20 GiB up it is 1 GiB.
  const auto size = static_cast<long double>(info.f_blocks) * info.f_frsize;
  return static_cast<std::int64_t>(std::min<long double>(size / 20, kMostFreeSpaceKept));
}

std::optional<std::int64_t> bytesWritableKeeping(int fd, std::int64_t keep) {
  struct statvfs info {};
  if (::fstatvfs(fd, &info) != 0) {
    return std::nullopt;
  }
  // f_bavail leaves out blocks reserved for privileged users. The cap makes the unsigned product
  // fit the signed type.
  const auto available = static_cast<std::int64_t>(
      std::min<unsigned long long>(static_cast<unsigned long long>(info.f_bavail) * info.f_frsize,
                                   std::numeric_limits<std::int64_t>::max() / 2));
  // A negative `keep` counts as 0. With 10 MiB available, 4 MiB kept and 4 KiB blocks, 6 MiB less
  // 4 KiB remain.
  return available - std::max<std::int64_t>(keep, 0) - blockOf(info);
}

std::optional<std::int64_t> allocationUnit(int fd) {
  struct statvfs info {};
  if (::fstatvfs(fd, &info) != 0) {
    return std::nullopt;
  }
  return blockOf(info);
}

}  // namespace kuv::platform
