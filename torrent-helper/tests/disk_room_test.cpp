// The room a download still needs on disk, from the files as they are: what
// is allocated already is not asked for again, whatever its content.
#include "torrent-helper/disk_room.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "platform/file_descriptor.hpp"
#include "support/sandbox.hpp"

namespace kuv::torrent {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kUnit = 4096;
constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();

class RoomStillNeeded : public test::Sandbox {};

TEST_F(RoomStillNeeded, OnlyWhatIsNotAllocatedYet) {
  fs::create_directories(root() / "data" / "dir-in-the-way");
  writeFile(root() / "data" / "three-mib", std::string(3 * kMiB, 'x'));
  writeFile(root() / "elsewhere", std::string(kMiB, 'x'));
  fs::create_symlink(root() / "elsewhere", root() / "data" / "linked");
  // A file of full length that holds no block yet.
  writeFile(root() / "data" / "sparse", "");
  fs::resize_file(root() / "data" / "sparse", 4 * kMiB);

  struct Case {
    const char* label;
    std::vector<FileToStore> files;
    std::int64_t needed;
  };
  const std::vector<Case> cases{
      {"nothing there yet, whole units", {{"missing", 10000}}, 3 * kUnit},
      {"an empty file takes no room", {{"missing", 0}}, 0},
      {"three of four MiB written", {{"three-mib", 4 * kMiB}}, kMiB},
      {"written beyond the torrent's length", {{"three-mib", kMiB}}, 0},
      {"length without blocks", {{"sparse", 4 * kMiB}}, 4 * kMiB},
      {"a folder in the file's place", {{"dir-in-the-way", kMiB}}, kMiB},
      {"a link is followed, as the engine does", {{"linked", kMiB}}, 0},
      {"several files add up",
       {{"missing", kMiB}, {"three-mib", 4 * kMiB}, {"sub/dir/file", 1}},
       2 * kMiB + kUnit},
      {"lengths no disk holds stop at the largest figure",
       {{"a", kMost - 1}, {"b", kMost / 2}},
       kMost},
  };
  const platform::FileDescriptor data(
      ::open((root() / "data").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(data.get(), 0);
  for (const Case& c : cases) {
    EXPECT_EQ(roomStillNeeded(data.get(), c.files, kUnit), c.needed) << c.label;
  }
}

// Against the real file system of the test's folder: a download far beyond
// it does not fit, a small one does, and a folder that cannot be asked
// leaves the judgement to the engine.
TEST_F(RoomStillNeeded, ShortfallOfTheRealFileSystem) {
  const std::string dir = root().string();
  constexpr std::int64_t kExbibyte = std::int64_t{1} << 60;
  const auto huge = roomShortfall(dir, {{"film.mkv", kExbibyte}});
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->needed, kExbibyte);
  EXPECT_GE(huge->available, 0);
  EXPECT_LT(huge->available, huge->needed);
  EXPECT_EQ(noRoomText(dir, *huge).rfind("not enough free space in " + dir + ": ", 0), 0U)
      << noRoomText(dir, *huge);
  EXPECT_FALSE(roomShortfall(dir, {{"small", 4096}}).has_value());
  EXPECT_FALSE(roomShortfall((root() / "missing").string(), {{"f", kExbibyte}}).has_value());
}

}  // namespace
}  // namespace kuv::torrent
