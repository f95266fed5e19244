// An image server that drips one byte every 0.9 seconds and never ends: the
// download gives up once it has stayed below a low rate for its whole
// 60-second limit, instead of holding the host for as long as the server
// likes (a limit on the gap between two bytes never fires here).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "safari-extension/tests/extension_harness.hpp"
#include "safari-extension/tests/raw_http_server.hpp"

namespace {

using nlohmann::json;

class ImageDripTest : public kuv::test::ExtensionSandbox {};

TEST_F(ImageDripTest, ADrippingServerIsGivenUpAfterAMinuteBelowTheLowRate) {
  std::filesystem::create_directories(downloads());
  std::atomic<int> dripped{0};
  kuv::test::RawHttpServer drip(kuv::test::imageHead(), [&dripped](auto& out) {
    while (out.send("d")) {
      ++dripped;
      if (!out.pause(std::chrono::milliseconds(900))) {
        return;
      }
    }
  });
  ASSERT_TRUE(drip.listening());
  auto host = startHost();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(host->writeStdin(kuv::test::frame(json({{"action", "kuv-safari-download-image"},
                                                      {"url", drip.url("/drip.png")},
                                                      {"filename", "drip.png"}})
                                                    .dump())));
  // Without a rate limit the server would be waited for as long as it drips.
  const auto body = kuv::test::readFrame(*host, std::chrono::seconds(150));
  ASSERT_TRUE(body.has_value()) << "no answer while the server dripped " << dripped << " bytes";
  const json reply = json::parse(*body, nullptr, false);
  EXPECT_EQ(reply.value("ok", true), false) << reply.dump();
  ASSERT_TRUE(reply.contains("error") && reply["error"].is_string()) << reply.dump();
  EXPECT_EQ(reply["error"].get<std::string>().back(), '.') << reply.dump();
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
  std::printf("answered after %.1f s and %d dripped bytes\n", seconds.count(), dripped.load());
  expectCleanEnd(*host);
  EXPECT_EQ(filesUnder(downloads()), std::vector<std::string>{});
}

}  // namespace
