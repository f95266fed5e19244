// A server that sends one byte a second never finishes its answer: the
// fetch's one overall time-out must end the run, with an error and nothing
// left behind. Slow by nature (the bound is 45 s), so it stands alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "support/sandbox.hpp"
#include "support/torrent_peers.hpp"

namespace kuv::test {
namespace {

class DripSource : public Sandbox {};

TEST_F(DripSource, OverallTimeoutEndsTheFetch) {
  TorrentHttpServer http("unused", "file:///nowhere");
  const auto dir = root() / "data";
  KuvTorrent kuv({"-source", http.url("/drip"), "-dir", dir.string()});
  ASSERT_EQ(kuv.finish(300s), 1) << kuv.transcript() << kuv.stderrText();
  ASSERT_EQ(kuv.types(), (std::vector<std::string>{"stage", "error"})) << kuv.transcript();
  EXPECT_EQ(http.dripsStarted(), 1);
  std::string text = kuv.events().back().json.value("error", "");
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The HTTP client's own words for its time-out.
  EXPECT_NE(text.find("time"), std::string::npos) << text;
  EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
}

}  // namespace
}  // namespace kuv::test
