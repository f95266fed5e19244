#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Whether a download fits on the file system it goes to, asked before the
// engine writes its first byte: a disk that fills up halfway costs the user
// the wait and leaves a folder of partial files behind.
namespace kuv::torrent {

// One file of the torrent: its path below the data directory and its length.
struct FileToStore {
  std::string path;
  std::int64_t size = 0;
};

// The room the files still take on disk: each file's length in whole
// allocation units, less what is already allocated to it. Data of an earlier
// run, verified or not, is written over in place and takes no new room.
// Files are looked up below `dataFolder` (a directory descriptor) following
// links, as the engine opens them; anything that is not a regular file counts
// as absent.
[[nodiscard]] std::int64_t roomStillNeeded(int dataFolder, const std::vector<FileToStore>& files,
                                           std::int64_t allocationUnit);

struct RoomShortfall {
  std::int64_t needed = 0;     // bytes the files still take
  std::int64_t available = 0;  // bytes the file system can still give
};

// What is missing for `files` in `dataDirectory`; nothing when they fit or
// when the file system cannot be asked (a full disk is then reported by the
// engine as it meets it).
[[nodiscard]] std::optional<RoomShortfall> roomShortfall(const std::string& dataDirectory,
                                                         const std::vector<FileToStore>& files);

// The error event's text: "not enough free space in <dir>: <needed> needed,
// <shortfall> more than is free".
[[nodiscard]] std::string noRoomText(const std::string& dataDirectory,
                                     const RoomShortfall& shortfall);

}  // namespace kuv::torrent
