#pragma once

#include <cstdint>
#include <optional>

// The free space that files the helpers save leave on a disk: an image or an
// archive never takes the last of it, since the user's other programs need
// room to go on working.
namespace kuv::platform {

// The free space that a save into `fd`'s file system leaves untouched: a
// twentieth of the file system, at most 1 GiB; 0 when it cannot be asked.
[[nodiscard]] std::int64_t freeSpaceMargin(int fd);

// How many more bytes may be written into files on `fd`'s file system while
// `keep` bytes stay free (negative when less than that is free already).
// The file system hands out whole blocks, so one block is counted for a
// file's last, partly written block. Nothing when the file system cannot be
// asked (errno set).
[[nodiscard]] std::optional<std::int64_t> bytesWritableKeeping(int fd, std::int64_t keep);

// The unit in which `fd`'s file system hands out space (a file of one byte
// takes one); nothing when the file system cannot be asked.
[[nodiscard]] std::optional<std::int64_t> allocationUnit(int fd);

}  // namespace kuv::platform
