/*
 * Checks how flags are read from a JSON settings file and how launch arguments are put together.
 * The settings test puts one file state after another at a single sandbox path and asks
 * settingsFlag about it, while the argument test needs no files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "native-host/launch_readiness.hpp"
#include "support/sandbox.hpp"

namespace kuv::host {
namespace {

class LaunchSettings : public kuv::test::Sandbox {};

TEST_F(LaunchSettings, FlagIsTrueUnlessTheFileSaysFalse) {
  const auto file = root() / "settings.json";
  struct Row {
    std::string name;
    std::optional<std::string> content;  // absent: no file
    bool launch;
    bool front;
  };
  // Only a JSON false in an object that parses as a whole turns a flag off. The string "false", 0
  // and null leave it on, as does a valid false with 2 << 20 = 2,097,152 bytes of padding after
  // it.
  const std::vector<Row> rows = {
      {"missing", std::nullopt, true, true},
      {"empty", "", true, true},
      {"garbage", "{not json", true, true},
      {"array", "[false]", true, true},
      {"null", "null", true, true},
      {"empty object", "{}", true, true},
      {"launch off", R"({"launchFromBrowser": false})", false, true},
      {"front off", R"({"bringToFrontOnBrowserDownload": false, "x": [1]})", true, false},
      {"both off", R"({"launchFromBrowser":false,"bringToFrontOnBrowserDownload":false})", false,
       false},
      {"string false", R"({"launchFromBrowser": "false"})", true, true},
      {"number 0", R"({"launchFromBrowser": 0})", true, true},
      {"null member", R"({"launchFromBrowser": null})", true, true},
      {"explicit true", R"({"launchFromBrowser": true})", true, true},
      {"invalid UTF-8", "{\"launchFromBrowser\": false, \"n\": \"\xC3\"}", true, true},
      {"trailing garbage", R"({"launchFromBrowser": false} x)", true, true},
      {"NUL then garbage", std::string(R"({"launchFromBrowser": false})") + '\0' + "garbage", true,
       true},
      {"oversized", R"({"launchFromBrowser": false, "pad": ")" + std::string(2 << 20, 'p') + "\"}",
       true, true},
  };
  for (const auto& row : rows) {
    // A row without content must find nothing left over from the row before.
    std::filesystem::remove(file);
    if (row.content) {
      writeFile(file, *row.content);
    }
    EXPECT_EQ(settingsFlag(file, "launchFromBrowser"), row.launch) << row.name;
    EXPECT_EQ(settingsFlag(file, "bringToFrontOnBrowserDownload"), row.front) << row.name;
  }

  std::filesystem::remove(file);
  std::filesystem::create_directories(file);
  EXPECT_TRUE(settingsFlag(file, "launchFromBrowser")) << "directory";
  std::filesystem::remove(file);
  // The two links point at each other, so resolving the path fails instead of reaching a file.
  std::filesystem::create_symlink(root() / "loop", file);
  std::filesystem::create_symlink(file, root() / "loop");
  EXPECT_TRUE(settingsFlag(file, "launchFromBrowser")) << "symlink loop";
  std::filesystem::remove(file);
  // Nothing writes to this FIFO, so a blocking open for reading would hang the test rather than
  // fail it.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_TRUE(settingsFlag(file, "launchFromBrowser")) << "fifo (never blocks)";
}

TEST(LaunchArguments, FourRows) {
  using V = std::vector<std::string>;
  // False puts -g in front; without a path, -b and an identifier take its place.
  EXPECT_EQ(launchArguments(std::string("/A/KUV.app"), true), (V{"/A/KUV.app"}));
  EXPECT_EQ(launchArguments(std::string("/A/KUV.app"), false), (V{"-g", "/A/KUV.app"}));
  EXPECT_EQ(launchArguments(std::nullopt, true), (V{"-b", "com.tamsory.kuv"}));
  EXPECT_EQ(launchArguments(std::nullopt, false), (V{"-g", "-b", "com.tamsory.kuv"}));
}

}  // namespace
}  // namespace kuv::host
