/*
 * Checks the small decisions behind a transfer by calling them directly: how paths are cleaned and
 * joined, how a rate is worked out, who may be sent data, which settings the engine gets and how
 * folders are made. Most tests walk a table of inputs and expected results and share no state. The
 * engine settings are read back from the returned parameters without starting a session. Only the
 * folder test touches the disk, inside its own sandbox.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "support/sandbox.hpp"
#include "torrent-helper/engine.hpp"
#include "torrent-helper/path_clean.hpp"
#include "torrent-helper/startup.hpp"
#include "torrent-helper/transfer_loops.hpp"

namespace kuv::torrent {
namespace {

// Cleaning works on the text alone, so none of these paths has to exist. A ".." removes the name
// before it, is dropped at the root ("/../a" gives "/a") and is kept when a relative path has
// nothing left to remove: in "a/../.." the first takes away "a" and the second stays. joinPath
// cleans its result too, so "./dl" with "../x<y>" gives "x<y>".
TEST(PathClean, Lexical) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},
      {"/", "/"},
      {"a//b///c/", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"a/b/../c", "a/c"},
      {"/../a", "/a"},
      {"../../a", "../../a"},
      {"a/../..", ".."},
      {"/x/y/..", "/x"},
      {"a/b/../../..", ".."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << in;
  EXPECT_EQ(joinPath("/data/dl/", "name"), "/data/dl/name");
  EXPECT_EQ(joinPath("./dl", "../x<y>"), "x<y>");
  EXPECT_EQ(joinPath("dl", ".kuv-meta.torrent"), "dl/.kuv-meta.torrent");
}

// 1500 - 500 bytes in 0.5 s is 2000 bytes per second. A counter that fell, or a time that is zero
// or negative, gives 0, never a negative or infinite rate.
TEST(Rates, FromCounterReadings) {
  EXPECT_EQ(rate(1500, 500, 0.5), 2000.0);
  EXPECT_EQ(rate(100, 200, 0.5), 0.0);  // a counter that went back
  EXPECT_EQ(rate(100, 0, 0.0), 0.0);
  EXPECT_EQ(rate(100, 0, -1.0), 0.0);
}

TEST(UploadPolicy, WhoGetsPieceData) {
  struct Case {
    UploadPolicy policy;
    bool wanted;
    std::int64_t received, granted, length;
    bool allowed;
  };
  // Reciprocal allows a block when the peer is wanted and granted + length is at most received +
  // kUploadCredit. With nothing received, kUploadCredit - 16384 granted plus 16384 lands exactly
  // on the credit and passes; one byte more is refused. Each byte received raises the bound by
  // one, which the two 65536 rows show. Never and AnyInterested look at neither the amounts nor
  // wanted.
  const std::vector<Case> cases = {
      {UploadPolicy::Never, true, 1 << 30, 0, 16384, false},
      {UploadPolicy::AnyInterested, false, 0, 1 << 30, 16384, true},
      {UploadPolicy::Reciprocal, false, 1 << 30, 0, 16384, false},
      {UploadPolicy::Reciprocal, true, 0, 0, 16384, true},
      {UploadPolicy::Reciprocal, true, 0, kUploadCredit - 16384, 16384, true},
      {UploadPolicy::Reciprocal, true, 0, kUploadCredit - 16383, 16384, false},
      {UploadPolicy::Reciprocal, true, 65536, kUploadCredit + 65536 - 16384, 16384, true},
      {UploadPolicy::Reciprocal, true, 65536, kUploadCredit + 65536, 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mayUpload(c.policy, c.wanted, c.received, c.granted, c.length), c.allowed)
        << static_cast<int>(c.policy) << " wanted=" << c.wanted << " received=" << c.received
        << " granted=" << c.granted;
  }
}

TEST(EngineParams, LimitsOnlyWhenAsked) {
  EngineOptions options;
  // In libtorrent a rate limit of 0 means unlimited, and port 0 lets the system pick a free one.
  lt::settings_pack unlimited = makeEngineParams(options).settings;
  EXPECT_EQ(unlimited.get_int(lt::settings_pack::download_rate_limit), 0);
  EXPECT_EQ(unlimited.get_int(lt::settings_pack::upload_rate_limit), 0);
  EXPECT_EQ(unlimited.get_str(lt::settings_pack::listen_interfaces), "0.0.0.0:0,[::]:0");
  EXPECT_TRUE(unlimited.get_bool(lt::settings_pack::enable_dht));
  EXPECT_TRUE(unlimited.get_bool(lt::settings_pack::allow_multiple_connections_per_ip));
  options.downloadLimit = 1048576;
  // The option has 64 bits but the libtorrent setting is an int, so a larger value must be held at
  // the int maximum; cut off instead, it could turn negative or into 0, which is unlimited.
  options.uploadLimit = std::numeric_limits<std::int64_t>::max();
  lt::settings_pack limited = makeEngineParams(options).settings;
  EXPECT_EQ(limited.get_int(lt::settings_pack::download_rate_limit), 1048576);
  EXPECT_EQ(limited.get_int(lt::settings_pack::upload_rate_limit), std::numeric_limits<int>::max());
}

class Directories : public kuv::test::Sandbox {};

// An empty string means success. Trailing slashes are accepted, and a failure names the component
// that is not a folder instead of the whole path asked for.
TEST_F(Directories, MadeWithParentsAndFailuresNamed) {
  const std::string deep = (root() / "a" / "b" / "c").string();
  EXPECT_EQ(makeDirectories(deep + "//"), "");
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_EQ(makeDirectories(deep), "");  // an existing directory is fine
  writeFile(root() / "f", "x");
  const std::string underFile = (root() / "f" / "sub").string();
  EXPECT_EQ(makeDirectories(underFile), "mkdir " + (root() / "f").string() + ": Not a directory");
}

}  // namespace
}  // namespace kuv::torrent
