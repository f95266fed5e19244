// The hosts as their real clients use them: a headless Chromium and Firefox,
// each with a fresh profile and HOME, the hosts registered there by
// kuv-register, and the test extension talking to kuv-native-host and
// kuv-extension-host while kuv-bridge-sim plays the desktop application.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "browser/browser_run.hpp"
#include "support/sample_messages.hpp"
#include "support/sandbox.hpp"
#include "support/test_data.hpp"

namespace kuv::test {

// Test names then read ".../chromium  # GetParam() = chromium".
void PrintTo(Browser browser, std::ostream* out) {
  *out << browserName(browser);
}

namespace {

using nlohmann::json;

// The bridge's answer on this path is padded past what a browser takes as
// one reply, so that relaying it would cost the extension its port.
// No account has this uid: a user who owns nothing but the test's HOME.
constexpr uid_t kUser = 61719;
constexpr const char* kOversizedPath = "browser-transfer-state";
constexpr std::size_t kOversizedBytes = 1'048'576 + 4096;
constexpr std::size_t kLargeMessageBytes = 3 * 1024 * 1024;
constexpr std::size_t kArchiveBytes = 600'001;
constexpr std::size_t kChunkBytes = 200'000;

json hello() {
  return {{"type", "hello"}, {"extensionVersion", "2.1"}};
}

json preparedJob() {
  return {{"type", "prepared-job"}, {"extensionVersion", "2.1"}, {"job", samplePreparedJob()}};
}

// A "downloads" relay whose body makes the whole message about 3 MiB.
json largeRelay() {
  json body = {{"url", "https://example.test/a.bin"}, {"note", ""}};
  body["note"] = std::string(kLargeMessageBytes - body.dump().size(), 'n');
  return {{"action", "legacy-api"},
          {"path", "downloads"},
          {"method", "POST"},
          {"bodyJSON", body.dump()}};
}

// Checks that `key` is a non-empty string and removes it: the values that
// differ on every run.
json withoutFresh(json reply, const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    EXPECT_TRUE(reply.contains(key) && reply[key].is_string() &&
                !reply[key].get<std::string>().empty())
        << key << " in " << reply.dump().substr(0, 300);
    reply.erase(key);
  }
  return reply;
}

class RealBrowsers : public Sandbox, public ::testing::WithParamInterface<Browser> {};

TEST_P(RealBrowsers, TheExtensionReachesBothHostsAndNoHostOutlivesTheBrowser) {
  BrowserRun run(GetParam(), root(), home());
  // As a person runs them: kuv-register registers for a user who is not root.
  run.runAs(kUser);
  ASSERT_EQ(run.startBridge({"--sized-answer", "/" + std::string(kOversizedPath) + "=" +
                                                   std::to_string(kOversizedBytes)}),
            "");
  ASSERT_EQ(run.installHosts(), "");

  std::mt19937_64 random(11);
  const std::string archive = randomBytes(kArchiveBytes, random);
  const std::string picture = randomBytes(70'000, random);
  run.serveFile("picture.png", picture);
  const json large = largeRelay();

  std::vector<Step> steps = {
      {"hello", kNativeHostName, true, hello()},
      {"prepared-job", kNativeHostName, true, preparedJob()},
      {"legacy-api", kNativeHostName, true, {{"action", "legacy-api"}, {"path", "status"}}},
      {"unknown", kNativeHostName, true, {{"type", "no-such-kind"}}},
      {"3 MiB", kNativeHostName, true, large},
      {"oversized reply",
       kNativeHostName,
       true,
       {{"action", "legacy-api"}, {"path", kOversizedPath}}},
      {"hello afterwards", kNativeHostName, true, hello()},
      {"option state", kNativeHostName, false, {{"action", "option-state-v20"}}},
      {"zip begin",
       kExtensionHostName,
       true,
       {{"action", "kuv-safari-zip-begin"}, {"transferId", "browser-1"}}},
  };
  for (std::size_t at = 0; at < archive.size(); at += kChunkBytes) {
    steps.push_back({"zip chunk " + std::to_string(at),
                     kExtensionHostName,
                     true,
                     {{"action", "kuv-safari-zip-chunk"},
                      {"transferId", "browser-1"},
                      {"data", base64Encode(std::string_view(archive).substr(at, kChunkBytes))},
                      {"offset", at}}});
  }
  steps.push_back({"zip finish",
                   kExtensionHostName,
                   true,
                   {{"action", "kuv-safari-zip-finish"},
                    {"transferId", "browser-1"},
                    {"totalBytes", archive.size()},
                    {"filename", "browser check.zip"}}});
  steps.push_back({"image",
                   kExtensionHostName,
                   true,
                   {{"action", "kuv-safari-download-image"}, {"url", run.fileUrl("picture.png")}}});
  // A one-off message: the host watches its input while the image is on its
  // way, and the browser keeps that input open until the host has replied.
  steps.push_back({"image one-off",
                   kExtensionHostName,
                   false,
                   {{"action", "kuv-safari-download-image"},
                    {"url", run.fileUrl("picture.png")},
                    {"filename", "one-off.png"}}});

  ASSERT_EQ(run.launch(steps), "");
  const std::string finished = run.waitUntilDone(std::chrono::seconds(240));
  // The two ports are still open, so their hosts run: the scan below sees them.
  const auto running = run.remainingHosts(std::chrono::seconds(0));
  const std::string closed = run.close();
  const auto remaining = run.remainingHosts(std::chrono::seconds(20));
  ASSERT_EQ(finished, "") << run.browserLogTail();
  EXPECT_GE(running.size(), 2u) << ::testing::PrintToString(running);
  EXPECT_EQ(closed, "");
  EXPECT_EQ(remaining, std::vector<std::string>{}) << "host processes outlived the browser";

  const auto reports = run.steps();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(reports.contains(step.name)) << "no report";
    ASSERT_TRUE(reports.at(step.name).contains("reply")) << reports.at(step.name).dump();
  }
  auto reply = [&](const std::string& name) { return reports.at(name)["reply"]; };

  const json greeting = {{"ok", true},
                         {"protocolVersion", "kuv-prepared-job-v1"},
                         {"appVersion", "2.1"},
                         {"helperVersion", "2.1"}};
  EXPECT_EQ(withoutFresh(reply("hello"), {"sessionToken"}), greeting);
  EXPECT_EQ(
      withoutFresh(reply("prepared-job"), {"jobId"}),
      json({{"ok", true}, {"accepted", true}, {"httpStatus", 200}, {"helperVersion", "2.1"}}));
  EXPECT_EQ(reply("legacy-api"), json({{"ok", true},
                                       {"protocolVersion", "kuv-prepared-job-v1"},
                                       {"nativePort", 18767},
                                       {"relayedPath", "/status"},
                                       {"relayedMethod", "GET"},
                                       {"relayedBodyBytes", 0},
                                       {"httpStatus", 200},
                                       {"helperVersion", "2.1"}}));
  EXPECT_EQ(
      reply("unknown"),
      json({{"ok", false}, {"error", "Unknown KUV native message."}, {"helperVersion", "2.1"}}));
  EXPECT_EQ(withoutFresh(reply("3 MiB"), {"id"}),
            json({{"ok", true},
                  {"queued", true},
                  {"relayedPath", "/downloads"},
                  {"relayedMethod", "POST"},
                  {"relayedBodyBytes", large["bodyJSON"].get<std::string>().size()},
                  {"httpStatus", 200},
                  {"helperVersion", "2.1"}}));
  EXPECT_EQ(reply("oversized reply"), json({{"ok", false},
                                            {"error", "KUV reply is too large for the browser."},
                                            {"helperVersion", "2.1"}}));
  EXPECT_EQ(withoutFresh(reply("hello afterwards"), {"sessionToken"}), greeting);
  EXPECT_EQ(reply("option state"),
            json({{"ok", true}, {"optionPressed", false}, {"helperVersion", "2.1"}}));

  EXPECT_EQ(reply("zip begin"), json({{"ok", true}}));
  for (std::size_t at = 0; at < archive.size(); at += kChunkBytes) {
    EXPECT_EQ(reply("zip chunk " + std::to_string(at)),
              json({{"ok", true}, {"written", std::min(kChunkBytes, archive.size() - at)}}));
  }
  const auto downloads = home() / "Downloads";
  EXPECT_EQ(reply("zip finish"), json({{"ok", true},
                                       {"filename", "browser check.zip"},
                                       {"savedPath", (downloads / "browser check.zip").string()},
                                       {"bytes", archive.size()}}));
  EXPECT_EQ(reply("image"), json({{"ok", true},
                                  {"filename", "picture.png"},
                                  {"savedPath", (downloads / "picture.png").string()}}));
  EXPECT_EQ(reply("image one-off"), json({{"ok", true},
                                          {"filename", "one-off.png"},
                                          {"savedPath", (downloads / "one-off.png").string()}}));
  EXPECT_TRUE(readFile(downloads / "browser check.zip") == archive) << "archive differs";
  EXPECT_TRUE(readFile(downloads / "picture.png") == picture) << "picture differs";
  EXPECT_TRUE(readFile(downloads / "one-off.png") == picture) << "one-off picture differs";
}

INSTANTIATE_TEST_SUITE_P(Browsers, RealBrowsers,
                         ::testing::Values(Browser::chromium, Browser::firefox),
                         [](const auto& param) { return std::string(browserName(param.param)); });

}  // namespace
}  // namespace kuv::test
