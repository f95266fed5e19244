// HTTP sources that must fail: a real local server answers with errors,
// empty or oversized bodies, a redirect out of http/https, or drips while the
// helper is stopped. Each run ends with exactly one "error" event, status 1,
// and leaves no temporary .torrent behind.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/sandbox.hpp"
#include "support/torrent_peers.hpp"

namespace kuv::test {
namespace {

constexpr const char* kSizeError = "the .torrent metadata file is empty or too large";

struct HttpFailureCase {
  const char* label;
  const char* path;
  // Exact error text, or empty when only its absence matters (see `notText`).
  const char* text;
  const char* notText;
  const char* prefix;
};

void PrintTo(const HttpFailureCase& c, std::ostream* os) {
  *os << c.label;
}

class HttpSourceFailure : public Sandbox, public ::testing::WithParamInterface<HttpFailureCase> {};

TEST_P(HttpSourceFailure, EndsWithOneErrorAndLeavesNothing) {
  const auto& c = GetParam();
  TorrentRecipe recipe;
  recipe.size = 100000;
  const TorrentFiles files = makeTorrent(root() / "seed", root() / "t.torrent", recipe);
  TorrentHttpServer http(files.torrentBytes, "file://" + files.torrent.string());
  const auto dir = root() / "data";

  KuvTorrent kuv({"-source", http.url(c.path), "-dir", dir.string()});
  ASSERT_EQ(kuv.finish(120s), 1) << kuv.transcript() << kuv.stderrText();
  ASSERT_EQ(kuv.types(), (std::vector<std::string>{"stage", "error"})) << kuv.transcript();
  const TorrentEvent& error = kuv.events().back();
  EXPECT_EQ(error.json.size(), 2U) << error.raw;  // "type" and "error" only
  const std::string text = error.json.value("error", "");
  if (*c.text != '\0') {
    EXPECT_EQ(text, c.text);
  }
  if (*c.notText != '\0') {
    EXPECT_NE(text, c.notText);
    EXPECT_FALSE(text.empty());
  }
  EXPECT_TRUE(text.starts_with(c.prefix)) << text;
  EXPECT_GE(http.requests(), 1);
  EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(dir / ".kuv-meta.torrent"));
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, HttpSourceFailure,
    ::testing::Values(HttpFailureCase{"NotFound", "/missing",
                                      "download .torrent metadata: HTTP 404", "", ""},
                      HttpFailureCase{"EmptyBody", "/empty", kSizeError, "", ""},
                      HttpFailureCase{"OneByteOver32MiB", "/over", kSizeError, "", ""},
                      // Exactly 32 MiB passes the size check; the engine then refuses the
                      // bytes as a torrent.
                      HttpFailureCase{"Exactly32MiBIsNotTooLarge", "/max", "", kSizeError, ""},
                      HttpFailureCase{"RedirectToFileUrlRefused", "/to-file", "", kSizeError,
                                      "download .torrent metadata: "}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

class HttpSourceStop : public Sandbox {};

// A stop signal during the fetch cancels it: that is a failed fetch, so an
// "error" event and status 1, not the quiet exit of a later stop.
TEST_F(HttpSourceStop, SignalDuringFetchIsAnError) {
  TorrentHttpServer http("unused", "file:///nowhere");
  const auto dir = root() / "data";
  KuvTorrent kuv({"-source", http.url("/drip"), "-dir", dir.string()});
  ASSERT_TRUE(kuv.until("stage", 30s)) << kuv.stderrText();
  // Signal only once the request is in flight.
  for (int i = 0; i < 3000 && http.dripsStarted() == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(http.dripsStarted(), 1);
  kuv.signal(SIGTERM);
  EXPECT_EQ(kuv.finish(60s), 1) << kuv.transcript();
  EXPECT_EQ(kuv.types(), (std::vector<std::string>{"stage", "error"})) << kuv.transcript();
  EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
}

}  // namespace
}  // namespace kuv::test
