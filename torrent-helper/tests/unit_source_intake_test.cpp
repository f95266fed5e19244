// fetchTorrent against a real HTTP server on loopback, and saveMetainfo
// against a real engine session.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/sandbox.hpp"
#include "torrent-helper/error_texts.hpp"
#include "torrent-helper/source_intake.hpp"

namespace kuv::torrent {
namespace {

using namespace std::chrono_literals;

// The handlers are in place before the listening thread starts, and each test makes its own
// server, so nothing carries over between tests.
class TorrentServer {
 public:
  TorrentServer() {
    // The body ends with the User-Agent received, so a test can see from the saved file which
    // header the fetch sent.
    server_.Get("/ok", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("d4:spam4:eggse|" + req.get_header_value("User-Agent"),
                      "application/x-bittorrent");
    });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such torrent", "text/plain");
    });
    server_.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/ok", 301);
    });
    server_.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/hostname", 302);
    });
    server_.Get("/empty", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("", "application/x-bittorrent");
    });
    // This body is exactly as long as allowed and must be accepted; /over is one byte longer and
    // must be refused.
    server_.Get("/exact", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kMaxTorrentBody, 'x'), "application/x-bittorrent");
    });
    server_.Get("/over", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kMaxTorrentBody + 1, 'x'), "application/x-bittorrent");
    });
    // One byte every 100 ms, for as long as the client listens.
    server_.Get("/drip", [](const httplib::Request&, httplib::Response& res) {
      // The result of the write is passed on, so the response ends once the client has gone and
      // does not hold up the server's shutdown.
      res.set_chunked_content_provider("application/x-bittorrent",
                                       [](size_t, httplib::DataSink& sink) {
                                         std::this_thread::sleep_for(100ms);
                                         return sink.write("d", 1);
                                       });
    });
    // The port is bound here and not in the thread, so url() is right as soon as the constructor
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~TorrentServer() {
    // The stop makes the listening call return. Without it the join would wait forever, and
    // without the join the destruction of a running std::thread would end the test program.
    server_.stop();
    thread_.join();
  }
  [[nodiscard]] std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class SourceIntake : public kuv::test::Sandbox {
 protected:
  // Looks only at the top level of the sandbox, the folder the tests pass to fetchTorrent.
  [[nodiscard]] std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(".kuv-source-", 0) == 0) names.push_back(name);
    }
    return names;
  }
};

TEST_F(SourceIntake, FetchWritesAPrivateFileWithTheBody) {
  TorrentServer server;
  StopToken stop;
  for (const char* path : {"/ok", "/moved"}) {
    const FetchResult r = fetchTorrent(stop, server.url(path), root().string());
    ASSERT_EQ(r.error, "") << path;
    const std::string name = std::filesystem::path(r.path).filename().string();
    EXPECT_EQ(name.rfind(".kuv-source-", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 8), ".torrent");
    // The prefix has 12 characters and ".torrent" has 8, so what lies between is size - 20 long:
    // ".kuv-source-42.torrent" has 22 characters and gives "42".
    const std::string digits = name.substr(12, name.size() - 20);
    EXPECT_FALSE(digits.empty());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
    // A plain decimal number: a single 0 is fine, leading zeros are not.
    EXPECT_TRUE(digits == "0" || digits[0] != '0') << name;
    // For /moved this also shows that the redirect was followed and that the second request
    // carried the User-Agent.
    EXPECT_EQ(readFile(r.path), "d4:spam4:eggse|KUV/2.0 Torrent");
    struct stat st {};
    ASSERT_EQ(stat(r.path.c_str(), &st), 0);
    // Only the owner may read or write the file; the mask drops the file type bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::filesystem::remove(r.path);
  }
}

TEST_F(SourceIntake, FetchFailuresLeaveNothingBehind) {
  TorrentServer server;
  StopToken stop;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/missing", "download .torrent metadata: HTTP 404"},
      {"/empty", texts::kMetadataEmptyOrTooLarge},
      {"/over", texts::kMetadataEmptyOrTooLarge},
  };
  for (const auto& [path, error] : cases) {
    EXPECT_EQ(fetchTorrent(stop, server.url(path), root().string()).error, error) << path;
  }
  // A redirect may only lead to http or https.
  const FetchResult toFile = fetchTorrent(stop, server.url("/to-file"), root().string());
  EXPECT_EQ(toFile.error.rfind("download .torrent metadata: ", 0), 0u) << toFile.error;
  // Nobody listening.
  const FetchResult refused = fetchTorrent(stop, "http://127.0.0.1:1/x", root().string());
  EXPECT_EQ(refused.error.rfind("download .torrent metadata: ", 0), 0u) << refused.error;
  // This must come before the /exact fetch, which succeeds and leaves its file in the same folder.
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  const FetchResult exact = fetchTorrent(stop, server.url("/exact"), root().string());
  ASSERT_EQ(exact.error, "");
  EXPECT_EQ(std::filesystem::file_size(exact.path), kMaxTorrentBody);
}

TEST_F(SourceIntake, TimeOutWhileReadingIsTheClientsText) {
  TorrentServer server;
  StopToken stop;
  // The last argument shortens the time bound to one second. /drip keeps sending, so the
  // connection is never idle for long: the bound has to cover the whole transfer and not just a
  // silent stretch.
  const FetchResult r = fetchTorrent(stop, server.url("/drip"), root().string(), 1);
  EXPECT_NE(r.error, "");
  // The headers had arrived, so this is a failed read: no prefix.
  EXPECT_EQ(r.error.find("download .torrent metadata"), std::string::npos) << r.error;
  EXPECT_NE(r.error.find("timed out"), std::string::npos) << r.error;
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(SourceIntake, StopTokenCancelsTheFetch) {
  TorrentServer server;
  StopToken stop;
  // The delay lets the fetch get under way first, so the stop arrives while the body is being
  // read.
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.requestStop();
  });
  // With the 45 s bound only a working cancellation lets this return early
  // enough for the test's own time-out.
  const FetchResult r = fetchTorrent(stop, server.url("/drip"), root().string());
  // Joined before any check, since the thread uses stop by reference and must have ended before
  // that goes out of scope.
  stopper.join();
  EXPECT_NE(r.error, "");
  EXPECT_EQ(r.path, "");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST(SourceText, TrimAndFileUrls) {
  EXPECT_EQ(trimSpace(" \t\nx y\r\n "), "x y");
  EXPECT_EQ(trimSpace("   "), "");
  // The scheme is matched in any case, the host is ignored, and the query and fragment are
  // dropped. Percent escapes are decoded, so %2f becomes a real slash and "/p%2fq?x=1#f" gives
  // "/p/q".
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"file:///tmp/a%20b.torrent", "/tmp/a b.torrent"},
      {"FILE://localhost/tmp/x.torrent", "/tmp/x.torrent"},
      {"file://host/p%2fq?x=1#f", "/p/q"},
  };
  for (const auto& [url, path] : paths) {
    const FileUrlPath p = fileUrlPath(url);
    EXPECT_EQ(p.error, "") << url;
    EXPECT_EQ(p.path, path) << url;
  }
  // The message quotes the whole URL and then just the three characters of the bad escape.
  EXPECT_EQ(fileUrlPath("file:///a%g1").error,
            "parse \"file:///a%g1\": invalid URL escape \"%g1\"");
  // A NUL would end the path early when it reaches the system and name
  // another file.
  const FileUrlPath nul = fileUrlPath("file:///tmp/a.torrent%00.b");
  EXPECT_EQ(nul.error, "parse \"file:///tmp/a.torrent%00.b\": a file path cannot hold %00");
  EXPECT_EQ(nul.path, "");
}

// Goes the whole way round: a torrent is built with libtorrent, edited by hand, added to a session
// through addSource, written by saveMetainfo and decoded again.
TEST_F(SourceIntake, SavedMetainfoKeepsInfoAndTrackerTiers) {
  // 300000 bytes in pieces of 65536 make five pieces, the last one 37856 bytes long.
  writeFile(root() / "content" / "a<b>.bin", std::string(300000, 'k'));
  lt::file_storage files;
  lt::add_files(files, (root() / "content" / "a<b>.bin").string());
  lt::create_torrent creator(files, 65536, lt::create_torrent::v1_only);
  creator.add_url_seed("http://127.0.0.1:1/seed/");
  // The path is the folder that holds the file, because the file storage keeps names relative to
  // it. The hashes must be set before generate() is called.
  lt::set_piece_hashes(creator, (root() / "content").string());
  std::vector<char> bytes;
  lt::entry generated = creator.generate();
  // Tiers written by hand: the order inside a tier must survive as given.
  lt::entry::list_type tier0{lt::entry("http://127.0.0.1:1/announce-b"),
                             lt::entry("http://127.0.0.1:1/announce-a")};
  lt::entry::list_type tier1{lt::entry("udp://127.0.0.1:1")};
  generated["announce"] = "http://127.0.0.1:1/announce-b";
  generated["announce-list"] = lt::entry::list_type{tier0, tier1};
  lt::bencode(std::back_inserter(bytes), generated);
  writeFile(root() / "t.torrent", std::string(bytes.begin(), bytes.end()));

  // Loopback only and with every kind of discovery off, so the session neither reaches out to the
  // network nor depends on it.
  lt::settings_pack pack;
  pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  pack.set_bool(lt::settings_pack::enable_dht, false);
  pack.set_bool(lt::settings_pack::enable_lsd, false);
  pack.set_bool(lt::settings_pack::enable_upnp, false);
  pack.set_bool(lt::settings_pack::enable_natpmp, false);
  lt::session session(pack);
  StopToken stop;
  // The spaces around the path must be trimmed, or the file would not be found.
  const AddSourceResult added =
      addSource(stop, session, " " + (root() / "t.torrent").string() + " ", root().string());
  ASSERT_EQ(added.error, "");
  ASSERT_TRUE(added.torrent.has_value());
  // A local .torrent is read where it lies, so there is no fetched file to remove afterwards.
  EXPECT_FALSE(added.cleanup);

  const std::string out = (root() / ".kuv-meta.torrent").string();
  ASSERT_EQ(saveMetainfo(*added.torrent, out), "");
  // A successful save leaves no temporary file beside the result.
  EXPECT_FALSE(std::filesystem::exists(out + ".tmp"));

  const std::string saved = readFile(out);
  lt::error_code ec;
  // The decoded nodes point into saved and copy nothing, so saved must stay alive and unchanged
  // while meta and the nodes taken from it are in use.
  const lt::bdecode_node meta = lt::bdecode(saved, ec);
  ASSERT_FALSE(ec) << ec.message();
  // An empty node means the key is missing: the trackers are stored in announce-list alone.
  EXPECT_EQ(meta.dict_find("announce"), lt::bdecode_node{});
  EXPECT_EQ(meta.dict_find_string_value("comment"), "dynamic metainfo from client");
  EXPECT_FALSE(meta.dict_find_string_value("created by").empty());
  // In Unix seconds. A missing date would read as 0 and fail here.
  EXPECT_GT(meta.dict_find_int_value("creation date"), 1700000000);
  const lt::bdecode_node tiers = meta.dict_find_list("announce-list");
  ASSERT_EQ(tiers.list_size(), 2);
  ASSERT_EQ(tiers.list_at(0).list_size(), 2);
  EXPECT_EQ(tiers.list_at(0).list_string_value_at(0), "http://127.0.0.1:1/announce-b");
  EXPECT_EQ(tiers.list_at(0).list_string_value_at(1), "http://127.0.0.1:1/announce-a");
  EXPECT_EQ(tiers.list_at(1).list_string_value_at(0), "udp://127.0.0.1:1");
  // dict_find_list finds a value only when it is a list, so even a single web seed has to be saved
  // as one.
  const lt::bdecode_node seeds = meta.dict_find_list("url-list");
  ASSERT_EQ(seeds.list_size(), 1);
  EXPECT_EQ(seeds.list_string_value_at(0), "http://127.0.0.1:1/seed/");
  // The info dictionary, byte for byte.
  const auto info = meta.dict_find_dict("info").data_section();
  // The info-hash is taken over exactly these bytes, so a single changed byte would make the saved
  // file describe a different torrent.
  const lt::torrent_info original(bytes, lt::from_span);
  const auto originalInfo = original.info_section();
  EXPECT_EQ(std::string(info.begin(), info.end()),
            std::string(originalInfo.begin(), originalInfo.end()));
}

}  // namespace
}  // namespace kuv::torrent
