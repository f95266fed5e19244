/*
 * Compares what a torrent's files still need on disk with what the file system can give.
 * roomShortfall() opens the data directory once and uses that descriptor for the allocation unit,
 * the writable bytes and the lookup of each file; roomStillNeeded() does the sum, and noRoomText()
 * words the result for the user.
 */
#include "torrent-helper/disk_room.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "platform/file_descriptor.hpp"
#include "platform/free_space.hpp"
#include "torrent-helper/error_texts.hpp"
#include "torrent-helper/terminal_status.hpp"

namespace kuv::torrent {
namespace {

constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();

// A torrent may claim any length: sums stop at the largest value instead of
// wrapping into a small one.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  // Tested by subtraction because a + b itself could overflow; `b` must not be negative.
  return a > kMost - b ? kMost : a + b;
}

std::int64_t wholeUnits(std::int64_t size, std::int64_t unit) {
  if (size <= 0) return 0;
  // Rounds up without adding to `size`, which could overflow: 5000 bytes in units of 4096 give 1 +
  // 1 = 2 units, so 8192 bytes.
  const std::int64_t units = size / unit + (size % unit != 0 ? 1 : 0);
  return units > kMost / unit ? kMost : units * unit;
}

std::int64_t allocatedTo(int dataFolder, const std::string& path) {
  struct stat st {};
  if (::fstatat(dataFolder, path.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) return 0;
  // st_blocks counts 512-byte blocks whatever the allocation unit is, and leaves out the holes of
  // a sparse file.
  return static_cast<std::int64_t>(st.st_blocks) * 512;
}

}  // namespace

std::int64_t roomStillNeeded(int dataFolder, const std::vector<FileToStore>& files,
                             std::int64_t allocationUnit) {
  // Keeps wholeUnits() from dividing by zero.
  const std::int64_t unit = std::max<std::int64_t>(allocationUnit, 1);
  std::int64_t needed = 0;
  for (const FileToStore& file : files) {
    const std::int64_t room = wholeUnits(file.size, unit);
    if (room == 0) continue;
    // Clamped per file: one that needs 8192 bytes but already holds 12288 adds 0, so its surplus
    // does not hide another file's need.
    needed =
        saturatingAdd(needed, std::max<std::int64_t>(room - allocatedTo(dataFolder, file.path), 0));
  }
  return needed;
}

std::optional<RoomShortfall> roomShortfall(const std::string& dataDirectory,
                                           const std::vector<FileToStore>& files) {
  const platform::FileDescriptor folder(
      ::open(dataDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return std::nullopt;
  const auto unit = platform::allocationUnit(folder.get());
  const auto writable = platform::bytesWritableKeeping(folder.get(), 0);
  if (!unit || !writable) return std::nullopt;
  const std::int64_t needed = roomStillNeeded(folder.get(), files, *unit);
  if (needed <= *writable) return std::nullopt;
  return RoomShortfall{needed, std::max<std::int64_t>(*writable, 0)};
}

std::string noRoomText(const std::string& dataDirectory, const RoomShortfall& shortfall) {
  return texts::kNoRoomBegin + dataDirectory + ": " +
         formatBytes(static_cast<double>(shortfall.needed)) + texts::kNoRoomNeeded +
         formatBytes(static_cast<double>(shortfall.needed - shortfall.available)) +
         texts::kNoRoomShort;
}

}  // namespace kuv::torrent
