// Inputs the helper cannot use: each run ends with exactly one "error" event
// as its last line and exit status 1.
#include <gtest/gtest.h>

#include "support/sandbox.hpp"
#include "support/torrent_peers.hpp"

namespace kuv::test {
namespace {

enum class Setup {
  MalformedTorrent,
  BadMagnetHash,
  SourceIsDirectory,
  DataDirIsFile,
  FtpUrl,
  FileUrlWithNul
};

struct BadInputCase {
  const char* label;
  Setup setup;
  bool reachesStage;  // the checks before the engine pass
  bool mkdirError;    // the system's text naming mkdir and the path
};

void PrintTo(const BadInputCase& c, std::ostream* os) {
  *os << c.label;
}

class BadInput : public Sandbox, public ::testing::WithParamInterface<BadInputCase> {};

TEST_P(BadInput, OneErrorEventAndStatusOne) {
  const auto& c = GetParam();
  auto dir = root() / "data";
  std::string source;
  std::string exactError;  // checked when set
  switch (c.setup) {
    case Setup::MalformedTorrent:
      source = (root() / "bad.torrent").string();
      writeFile(source, "d4:infod6:lengthi-5e4:name0:ee");
      break;
    case Setup::BadMagnetHash:
      source = "magnet:?xt=urn:btih:zzzz";
      break;
    case Setup::SourceIsDirectory:
      source = root().string();
      break;
    case Setup::DataDirIsFile:
      source = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";
      writeFile(root() / "file", "x");
      dir = root() / "file";
      break;
    case Setup::FtpUrl:
      source = "ftp://127.0.0.1/t.torrent";
      break;
    case Setup::FileUrlWithNul:
      // A usable torrent up to the NUL: cut there, the path would load it.
      writeFile(root() / "t.torrent",
                "d4:infod6:lengthi1e4:name1:a12:piece lengthi16384e6:pieces20:" +
                    std::string(20, 'p') + "ee");
      source = "file://" + (root() / "t.torrent").string() + "%00.other";
      exactError = "parse \"" + source + "\": a file path cannot hold %00";
      break;
  }
  KuvTorrent kuv({"-source", source, "-dir", dir.string()});
  ASSERT_EQ(kuv.finish(60s), 1) << kuv.transcript() << kuv.stderrText();
  const auto expected = c.reachesStage ? std::vector<std::string>{"stage", "error"}
                                       : std::vector<std::string>{"error"};
  ASSERT_EQ(kuv.types(), expected) << kuv.transcript();
  const TorrentEvent& error = kuv.events().back();
  EXPECT_EQ(error.json.size(), 2U) << error.raw;
  const std::string text = error.json.value("error", "");
  EXPECT_FALSE(text.empty());
  if (!exactError.empty()) {
    EXPECT_EQ(text, exactError);
  }
  if (c.mkdirError) {
    EXPECT_TRUE(text.starts_with("mkdir " + dir.string() + ": ")) << text;
  }
  EXPECT_EQ(kuv.stderrText(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, BadInput,
    ::testing::Values(BadInputCase{"MalformedTorrent", Setup::MalformedTorrent, true, false},
                      BadInputCase{"MagnetWithBadHash", Setup::BadMagnetHash, true, false},
                      BadInputCase{"SourceIsDirectory", Setup::SourceIsDirectory, true, false},
                      // An FTP URL is neither http(s) nor file: it is taken as a path.
                      BadInputCase{"FtpUrlIsAMissingPath", Setup::FtpUrl, true, false},
                      BadInputCase{"FileUrlWithNul", Setup::FileUrlWithNul, true, false},
                      BadInputCase{"DataDirectoryIsFile", Setup::DataDirIsFile, false, true}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

}  // namespace
}  // namespace kuv::test
