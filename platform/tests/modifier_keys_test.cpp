#include "platform/modifier_keys.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/xvfb.hpp"

namespace {

using namespace kuv::platform;

TEST(FlagsFromXkbModifiers, MapsTheFourModifiersAndNothingElse) {
  const std::vector<std::pair<unsigned int, std::uint64_t>> cases = {
      {0x0, 0},
      {0x1, kModifierShift},
      {0x4, kModifierControl},
      {0x8, kModifierAlternate},
      {0x40, kModifierCommand},
      {0x9, kModifierAlternate | kModifierShift},
      {0x4d, kModifierShift | kModifierControl | kModifierAlternate | kModifierCommand},
      {0x2, 0},   // Lock
      {0x10, 0},  // Mod2, usually Num Lock
      {0xa0, 0},  // Mod3, Mod5
      {0x1a, kModifierAlternate},
  };
  for (const auto& [xkb, flags] : cases) {
    SCOPED_TRACE(xkb);
    EXPECT_EQ(flagsFromXkbModifiers(xkb), flags);
  }
}

// Tests here change DISPLAY for this process; each puts it back.
class DisplayVariable : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* display = std::getenv("DISPLAY")) {
      saved_ = display;
    }
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("DISPLAY", saved_->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }

 private:
  std::optional<std::string> saved_;
};

using DesktopModifierKeys = DisplayVariable;

TEST_F(DesktopModifierKeys, ReadsTheKeysHeldOnTheXServer) {
  const auto server = kuv::test::XvfbServer::start();
  ASSERT_NE(server, nullptr) << kuv::test::kXvfbMissing;
  ::setenv("DISPLAY", server->display().c_str(), 1);
  // A long deadline: a live server answers long before it, however busy the machine.
  const auto source = makeDesktopModifierKeySource(std::chrono::seconds(30));
  EXPECT_EQ(source->currentFlags(), 0U);

  const std::vector<std::pair<std::vector<std::string>, std::uint64_t>> steps = {
      {{"keydown", "alt"}, kModifierAlternate},
      {{"keydown", "shift"}, kModifierAlternate | kModifierShift},
      {{"keyup", "alt"}, kModifierShift},
      {{"keydown", "ctrl", "super"}, kModifierShift | kModifierControl | kModifierCommand},
      {{"keyup", "shift", "ctrl", "super"}, 0},
  };
  for (const auto& [args, flags] : steps) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    ASSERT_TRUE(server->xdotool(args));
    EXPECT_EQ(source->currentFlags(), flags);
  }
}

// A server that accepts the connection but never answers must not hold the
// caller: after the deadline nothing counts as pressed.
TEST_F(DesktopModifierKeys, GivesUpOnAServerThatNeverAnswers) {
  auto server = kuv::test::XvfbServer::start();
  ASSERT_NE(server, nullptr) << kuv::test::kXvfbMissing;
  ASSERT_TRUE(server->xdotool({"keydown", "alt"}));
  ::setenv("DISPLAY", server->display().c_str(), 1);
  EXPECT_EQ(makeDesktopModifierKeySource(std::chrono::seconds(30))->currentFlags(),
            kModifierAlternate);
  server->freeze();
  EXPECT_EQ(makeDesktopModifierKeySource(std::chrono::milliseconds(200))->currentFlags(), 0U);
  server->thaw();
}

std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// While one query hangs on a dead server, the next ones answer "not pressed"
// without leaving one more thread behind each; once the server answers again,
// so do the queries.
TEST_F(DesktopModifierKeys, AQueryStuckOnADeadServerIsNotJoinedByMore) {
  auto server = kuv::test::XvfbServer::start();
  ASSERT_NE(server, nullptr) << kuv::test::kXvfbMissing;
  ASSERT_TRUE(server->xdotool({"keydown", "alt"}));
  ::setenv("DISPLAY", server->display().c_str(), 1);
  const auto source = makeDesktopModifierKeySource(std::chrono::milliseconds(200));
  server->freeze();
  EXPECT_EQ(source->currentFlags(), 0U);
  const auto withOneStuck = threadCount();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(source->currentFlags(), 0U);
  }
  EXPECT_EQ(threadCount(), withOneStuck);
  server->thaw();
  std::uint64_t flags = 0;
  for (int i = 0; i < 200 && flags == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    flags = source->currentFlags();
  }
  EXPECT_EQ(flags, kModifierAlternate);
}

TEST_F(DesktopModifierKeys, PressesNothingWithoutADisplay) {
  for (const char* display : {static_cast<const char*>(nullptr), ""}) {
    if (display == nullptr) {
      ::unsetenv("DISPLAY");
    } else {
      ::setenv("DISPLAY", display, 1);
    }
    EXPECT_EQ(makeDesktopModifierKeySource()->currentFlags(), 0U);
  }
}

}  // namespace
