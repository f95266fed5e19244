// Single images saved through kuv-extension-host from servers on 127.0.0.1:
// the request the server sees, the name the file gets, what is refused, and
// that a failed download leaves nothing behind. The handler-lifetime cases
// drive the library directly, since only there can a handler be dropped
// while its download is still running.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/file_descriptor.hpp"
#include "platform/http_client.hpp"
#include "safari-extension/extension_context.hpp"
#include "safari-extension/extension_services.hpp"
#include "safari-extension/safari_web_extension_handler.hpp"
#include "safari-extension/tests/extension_harness.hpp"
#include "safari-extension/tests/raw_http_server.hpp"
#include "support/name_server.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kAccept =
    "image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8";
constexpr std::string_view kAction = "kuv-safari-download-image";

// The bytes served for a path: different for every path, so a file saved
// from the wrong answer never matches.
std::string imageBytes(const std::string& path) {
  std::seed_seq seed(path.begin(), path.end());
  std::mt19937 generator(seed);
  std::string out(96 * 1024 + path.size() * 7, '\0');
  for (auto& c : out) {
    c = static_cast<char>(generator() & 0xffU);
  }
  return out;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// One request as the server saw it: header names in lower case, sorted, with
// httplib's own connection entries left out.
struct Seen {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
};

// An image server on an ephemeral loopback port that records every request.
// Paths under /slow/ answer only after release().
class ImageServer {
 public:
  explicit ImageServer(std::string address = "127.0.0.1") : address_(std::move(address)) {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Seen seen{req.method, req.path, {}};
      for (const auto& [name, value] : req.headers) {
        const std::string key = lower(name);
        if (key != "remote_addr" && key != "remote_port" && key != "local_addr" &&
            key != "local_port") {
          seen.headers.emplace_back(key, value);
        }
      }
      std::sort(seen.headers.begin(), seen.headers.end());
      {
        std::lock_guard guard(lock_);
        seen_.push_back(std::move(seen));
      }
      route(req, res);
    });
    port_ = server_.bind_to_any_port(address_);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~ImageServer() {
    release();
    server_.stop();
    thread_.join();
  }
  ImageServer(const ImageServer&) = delete;
  ImageServer& operator=(const ImageServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string origin() const {
    return "http://" + address_ + ":" + std::to_string(port_);
  }
  [[nodiscard]] std::string url(const std::string& pathAndQuery) const {
    return origin() + pathAndQuery;
  }

  [[nodiscard]] std::vector<Seen> seen() const {
    std::lock_guard guard(lock_);
    return seen_;
  }
  [[nodiscard]] std::optional<Seen> seenAt(const std::string& path) const {
    std::lock_guard guard(lock_);
    std::optional<Seen> found;
    for (const auto& seen : seen_) {
      if (seen.path == path) {
        found = seen;
      }
    }
    return found;
  }

  // Lets the answers under /slow/ go out.
  void release() {
    std::call_once(released_, [this] { gate_.set_value(); });
  }

 private:
  void route(const httplib::Request& req, httplib::Response& res) {
    // Asked as a proxy, the target is a whole URL: its path decides.
    std::string p = req.path;
    if (p.rfind("http://", 0) == 0) {
      const auto slash = p.find('/', 7);
      p = slash == std::string::npos ? "/" : p.substr(slash);
    }
    const auto disposition = [&](const std::string& value) {
      res.set_header("Content-Disposition", value);
      res.set_content(imageBytes(p), "image/png");
    };
    if (p == "/status/404") {
      res.status = 404;
      res.set_content("<html><body>no such image</body></html>", "text/html");
    } else if (p == "/status/304") {
      res.status = 304;
    } else if (p == "/named/plain") {
      disposition("attachment; filename=\"served name.png\"");
    } else if (p == "/named/extended") {
      disposition(
          "attachment; filename=\"fallback.png\"; "
          "filename*=UTF-8''%E5%9B%BE%E7%89%87%20photo.png");
    } else if (p == "/named/extended-only") {
      disposition("inline; filename*=utf-8''caf%C3%A9.png");
    } else if (p == "/named/climbing") {
      disposition("attachment; filename=\"../../escape.png\"");
    } else if (p == "/named/newline") {
      disposition("attachment; filename*=UTF-8''a%0Ab6.png");
    } else if (p == "/named/theme") {
      disposition("attachment; filename=\"extracted-theme/autostart/evil.desktop\"");
    } else if (p == "/redirect/file") {
      res.set_redirect("file:///etc/hostname");
    } else if (p == "/redirect/image") {
      res.set_redirect(url("/img/target.png"));
    } else if (p == "/redirect/to") {
      res.set_redirect(req.get_param_value("url"));
    } else {
      if (p.rfind("/slow/", 0) == 0) {
        gateOpen_.wait();
      }
      res.set_content(imageBytes(p), "image/png");
    }
  }

  std::string address_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex lock_;
  std::vector<Seen> seen_;
  std::promise<void> gate_;
  std::shared_future<void> gateOpen_ = gate_.get_future().share();
  std::once_flag released_;
};

// A server that announces a body longer than the one it sends, then hangs
// up: a transfer cut short.
class ShortBodyServer : public kuv::test::RawHttpServer {
 public:
  static constexpr std::size_t kAnnounced = 1024 * 1024;
  static constexpr std::size_t kSent = 300 * 1024;

  ShortBodyServer()
      : RawHttpServer(
            kuv::test::imageHead("Content-Length: " + std::to_string(kAnnounced) + "\r\n"),
            [](Connection& out) { out.send(std::string(kSent, 'x')); }) {}
};

// Everything under a folder (files, folders, links, hidden or not), relative.
std::vector<std::string> entriesUnder(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    out.push_back(fs::relative(it->path(), folder).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

json imageMessage(const json& url) {
  json message = {{"action", kAction}};
  if (!url.is_null()) {
    message["url"] = url;
  }
  return message;
}

json imageMessage(const json& url, const json& filename) {
  json message = imageMessage(url);
  message["filename"] = filename;
  return message;
}

// An address of the internet (a documentation range, never routed) put on
// the loopback interface, so that a server bound to it stands in for one on
// the internet and no packet leaves the machine. Only done in a network
// namespace whose one interface is loopback (scripts/in-private-net.sh);
// the address stays until that namespace ends, since tests running at the
// same time may use it.
constexpr const char* kInternetAddress = "198.51.100.7";

bool internetAddressOnLoopback() {
  // /proc/net/dev lists the interfaces of this process's own namespace
  // (/sys/class/net those of the namespace that mounted /sys).
  std::vector<std::string> interfaces;
  std::ifstream devices("/proc/net/dev");
  for (std::string line; std::getline(devices, line);) {
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      const auto start = line.find_first_not_of(' ');
      interfaces.push_back(line.substr(start, colon - start));
    }
  }
  if (interfaces != std::vector<std::string>{"lo"}) {
    ADD_FAILURE() << "run the tests inside scripts/in-private-net.sh: this network namespace "
                     "has more than the loopback interface";
    return false;
  }
  kuv::test::SpawnOptions options;
  options.program = "/usr/sbin/ip";
  options.args = {"address", "replace", std::string(kInternetAddress) + "/32", "dev", "lo"};
  const auto done = kuv::test::runToExit(options, std::chrono::seconds(20));
  if (done.status != 0) {
    ADD_FAILURE() << "cannot add " << kInternetAddress << " to lo: " << done.err;
    return false;
  }
  return true;
}

class ImageDownloadTest : public kuv::test::ExtensionSandbox {
 protected:
  // One message through a fresh host, as a browser that starts one host per
  // message sends it.
  json download(const json& message) {
    auto host = startHost();
    json reply = exchange(*host, message);
    expectCleanEnd(*host);
    return reply;
  }

  [[nodiscard]] json saved(const std::string& filename, const std::string& savedAs) const {
    return {{"ok", true}, {"filename", filename}, {"savedPath", (downloads() / savedAs).string()}};
  }

  ImageServer server_;
};

// Served from an address of the internet, which every kind of page may
// reach.
TEST_F(ImageDownloadTest, SendsAcceptAlwaysRefererForHttpPagesAndCookieWhenGiven) {
  ASSERT_TRUE(internetAddressOnLoopback());
  ImageServer internet(kInternetAddress);
  struct Case {
    const char* what;
    json pageUrl;       // null: the key is left out
    json cookieHeader;  // null: the key is left out
    std::map<std::string, std::string> extraHeaders;
  };
  const Case cases[] = {
      {"neither page nor cookie", nullptr, nullptr, {}},
      {"https page and cookie",
       "https://pictures.example/gallery?id=7",
       "session=abc123; theme=dark",
       {{"referer", "https://pictures.example/gallery?id=7"},
        {"cookie", "session=abc123; theme=dark"}}},
      {"http page, empty cookie",
       "http://127.0.0.1/page.html",
       "",
       {{"referer", "http://127.0.0.1/page.html"}}},
      {"file page", "file:///home/user/page.html", "", {}},
      {"page whose scheme is upper case", "HTTPS://pictures.example/", nullptr, {}},
      {"about:blank page, cookie only", "about:blank", "id=1", {{"cookie", "id=1"}}},
      {"values of other types", 42, true, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = "/img/headers-" + std::to_string(++n) + ".png";
    json message = imageMessage(internet.url(path));
    if (!c.pageUrl.is_null()) {
      message["pageUrl"] = c.pageUrl;
    }
    if (!c.cookieHeader.is_null()) {
      message["cookieHeader"] = c.cookieHeader;
    }
    const std::string name = path.substr(5);
    EXPECT_EQ(download(message), saved(name, name));

    const auto seen = internet.seenAt(path);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->method, "GET");
    std::vector<std::pair<std::string, std::string>> expected = {
        {"accept", std::string(kAccept)},
        {"host", std::string(kInternetAddress) + ":" + std::to_string(internet.port())}};
    for (const auto& [header, value] : c.extraHeaders) {
      expected.emplace_back(header, value);
    }
    std::sort(expected.begin(), expected.end());
    // Nothing else: no User-Agent, no second Accept, no Cookie or Referer
    // that was not asked for.
    EXPECT_EQ(seen->headers, expected);
  }
}

TEST_F(ImageDownloadTest, SavedBytesAreTheServedBytesUnderTheServersOrTheUrlsName) {
  struct Case {
    const char* what;
    std::string pathAndQuery;
    std::string servedPath;  // what the server saw, whose bytes are served
    json filename;           // null: the key is left out
    std::string savedAs;
  };
  const Case cases[] = {
      {"last path component", "/img/photo.png", "/img/photo.png", nullptr, "photo.png"},
      {"percent-decoded", "/img/summer%20caf%C3%A9.jpg", "/img/summer caf\xC3\xA9.jpg", nullptr,
       "summer caf\xC3\xA9.jpg"},
      {"query and fragment are not part of the name", "/img/q.webp?size=large#top", "/img/q.webp",
       nullptr, "q.webp"},
      {"decoded bytes that are not UTF-8 stay encoded", "/img/bad%FFbyte.png",
       "/img/bad\xFF"
       "byte.png",
       nullptr, "bad_FFbyte.png"},
      {"Content-Disposition filename", "/named/plain", "/named/plain", nullptr, "served name.png"},
      {"RFC 5987 filename* before filename", "/named/extended", "/named/extended", nullptr,
       "\xE5\x9B\xBE\xE7\x89\x87 photo.png"},
      {"RFC 5987 filename* alone", "/named/extended-only", "/named/extended-only", nullptr,
       "caf\xC3\xA9.png"},
      {"a served name that climbs out stays in Downloads", "/named/climbing", "/named/climbing",
       nullptr, "escape.png"},
      {"a line break in a served name is replaced", "/named/newline", "/named/newline", nullptr,
       "a_b6.png"},
      {"a right-to-left override in a wished name is replaced", "/img/rlo.png", "/img/rlo.png",
       "\u202egpj.sh", "_gpj.sh"},
      {"blanks of every kind around a wished name are trimmed", "/img/blank.png", "/img/blank.png",
       "\u3000\u00a0shot.png\u3000\u200b", "shot.png"},
      {"no name anywhere", "/", "/", nullptr, "image"},
      {"a slash in the query of a URL without path", "?name=/decoy.png", "/", nullptr, "image"},
      {"a slash in the fragment of a URL without path", "#/decoy.png", "/", nullptr, "image"},
      {"a filename that is not a string counts as absent", "/img/numeric.png", "/img/numeric.png",
       7, "numeric.png"},
      {"the wished name before the served one", "/named/plain", "/named/plain", "mine.png",
       "mine.png"},
      {"a redirect to http is followed", "/redirect/image", "/img/target.png", "followed.png",
       "followed.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(downloads());
    const json message = c.filename.is_null()
                             ? imageMessage(server_.url(c.pathAndQuery))
                             : imageMessage(server_.url(c.pathAndQuery), c.filename);
    EXPECT_EQ(download(message), saved(c.savedAs, c.savedAs));
    EXPECT_EQ(filesUnder(downloads()), std::vector<std::string>{c.savedAs});
    EXPECT_TRUE(readFile(downloads() / c.savedAs) == imageBytes(c.servedPath))
        << "the saved file differs from the " << imageBytes(c.servedPath).size() << " bytes served";
  }
}

TEST_F(ImageDownloadTest, AnUpperCaseSchemeIsAccepted) {
  const std::string url = "HTTP://127.0.0.1:" + std::to_string(server_.port()) + "/img/upper.png";
  EXPECT_EQ(download(imageMessage(url)), saved("upper.png", "upper.png"));
  EXPECT_TRUE(readFile(downloads() / "upper.png") == imageBytes("/img/upper.png"));
}

TEST_F(ImageDownloadTest, RefusesEverythingButHttpAndHttpsUrls) {
  const json urls[] = {
      "file:///etc/hostname",
      "data:image/png;base64,iVBORw0KGgo=",
      server_.url("/img/ftp.png").replace(0, 4, "ftp"),
      "javascript:alert(1)",
      "",
      "not a url",
      "//127.0.0.1/img/relative.png",
      "http://",
      "https:///no-host.png",
      nullptr,  // "url" missing
      42,
      json::array({server_.url("/img/in-a-list.png")}),
      json{{"href", server_.url("/img/in-an-object.png")}},
  };
  // One host for all of them: each refused message is answered and the
  // connection goes on.
  auto host = startHost();
  for (const auto& url : urls) {
    SCOPED_TRACE(url.dump());
    EXPECT_EQ(exchange(*host, imageMessage(url, "refused.png")), failure("Invalid image URL."));
  }
  expectCleanEnd(*host);
  EXPECT_TRUE(server_.seen().empty());
  EXPECT_EQ(entriesUnder(downloads()), std::vector<std::string>{});
}

TEST_F(ImageDownloadTest, StatusOutside2xxFailsWithTheStatusAndSavesNothing) {
  fs::create_directories(downloads());
  for (const auto* status : {"404", "304"}) {
    SCOPED_TRACE(status);
    EXPECT_EQ(download(imageMessage(server_.url(std::string("/status/") + status), "x.png")),
              failure(std::string("Image server returned HTTP ") + status + "."));
  }
  EXPECT_EQ(entriesUnder(downloads()), std::vector<std::string>{});
}

TEST_F(ImageDownloadTest, ARedirectToAFileUrlIsRefused) {
  fs::create_directories(downloads());
  const json reply = download(imageMessage(server_.url("/redirect/file"), "passwd.png"));
  EXPECT_EQ(reply.value("ok", true), false) << reply.dump();
  ASSERT_TRUE(reply.contains("error") && reply["error"].is_string()) << reply.dump();
  const std::string error = reply["error"];
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(error.back(), '.') << error;
  EXPECT_EQ(reply.size(), 2U) << reply.dump();
  EXPECT_TRUE(server_.seenAt("/redirect/file").has_value());
  EXPECT_EQ(entriesUnder(downloads()), std::vector<std::string>{});
}

// A page on the internet may not have an image fetched from this computer or
// the local network, as browsers decide for pages: neither directly nor
// through a redirect, whatever the image's name resolved to before. Names
// come from the host's own hosts file (its own mount namespace): the page's
// name leads to the internet and is never contacted, the image's to
// loopback. A page that is itself on this computer or the local network
// keeps its access, and the bridge's ports are refused to every page.
TEST_F(ImageDownloadTest, APageOnTheInternetReachesNothingOnThisComputerOrTheLocalNetwork) {
  ASSERT_TRUE(internetAddressOnLoopback());
  ImageServer internet(kInternetAddress);
  const std::string port = std::to_string(server_.port());
  const fs::path hosts = root() / "hosts";
  writeFile(hosts,
            "192.0.2.10 gallery.example\n"
            "127.0.0.1 localhost\n"
            "127.0.0.1 images.example\n"
            "127.0.0.1 intranet.example\n"
            "127.0.0.1 both.example\n" +
                std::string(kInternetAddress) + " both.example\n" + kInternetAddress +
                " cdn.example\n");
  const std::string publicPage = "https://gallery.example/album.html";
  const std::string refused =
      "KUV does not fetch an image from this computer or the local network for a page on the "
      "internet.";
  const std::string bridge = "KUV does not fetch an image from its own browser bridge.";
  struct Case {
    const char* what;
    json pageUrl;  // null: the key is left out
    std::string url;
    std::string error;  // empty: saved
  };
  const auto redirect = [&](const std::string& to) {
    return internet.url("/redirect/to?url=" + to);
  };
  const Case cases[] = {
      {"an image name that leads to loopback", publicPage,
       "http://images.example:" + port + "/img/n1.png", refused},
      {"a loopback address", publicPage, server_.url("/img/n2.png"), refused},
      {"the unspecified address, which reaches this computer", publicPage,
       "http://0.0.0.0:" + port + "/img/n3.png", refused},
      {"a page given by its internet address", "http://203.0.113.5/", server_.url("/img/n4.png"),
       refused},
      {"a page whose name does not resolve", "https://unknown.invalid/", server_.url("/img/n5.png"),
       refused},
      {"an about:blank page", "about:blank", server_.url("/img/n6.png"), refused},
      {"a redirect from the internet to loopback", publicPage, redirect(server_.url("/img/n7.png")),
       refused},
      {"a redirect from the internet to a name of loopback", publicPage,
       redirect("http://images.example:" + port + "/img/n8.png"), refused},
      {"an image from the internet", publicPage, internet.url("/img/y1.png"), ""},
      {"a name with a loopback and an internet address", publicPage,
       "http://both.example:" + std::to_string(internet.port()) + "/img/y2.png", ""},
      // A page's name is never looked up: its owner could answer with a
      // public address to the browser and with 127.0.0.1 here.
      {"a page whose name resolves to loopback here", "http://intranet.example/a.html",
       server_.url("/img/n9.png"), refused},
      {"a page whose host ends at a backslash, as in a browser", "http://a.example\\@127.0.0.1/",
       server_.url("/img/n10.png"), refused},
      {"a page whose URL does not parse cleanly", "http://127.0.0.1 /", server_.url("/img/n11.png"),
       refused},
      {"the bridge port on an internet address", publicPage,
       std::string("http://") + kInternetAddress + ":18766/v1/hello", bridge},
      {"a page on loopback by its address", "http://user@127.0.0.1:8080/a.html",
       server_.url("/img/y3.png"), ""},
      {"a page on an intranet name of one label", "http://nas/photos.html",
       server_.url("/img/y8.png"), ""},
      {"a page under .home.arpa", "https://box.home.arpa/", server_.url("/img/y9.png"), ""},
      {"a page on localhost", "http://localhost:3000/", server_.url("/img/y10.png"), ""},
      {"a page on the local network", "http://192.168.1.1/", server_.url("/img/y4.png"), ""},
      {"a page on this computer's file system", "file:///home/user/a.html",
       server_.url("/img/y5.png"), ""},
      {"no page: the extension's own request", nullptr, server_.url("/img/y6.png"), ""},
      {"a page on loopback, through a redirect from the internet", "http://127.0.0.1/",
       redirect(server_.url("/img/y7.png")), ""},
      {"the bridge port for a page on loopback", "http://127.0.0.1/",
       "http://127.0.0.1:18766/v1/hello", bridge},
      {"the other bridge port, without a page", nullptr, "http://localhost:18767/status", bridge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(downloads());
    json message = imageMessage(c.url, "saved.png");
    if (!c.pageUrl.is_null()) {
      message["pageUrl"] = c.pageUrl;
    }
    auto host = startHost(withHostsFile(hosts));
    const json reply = exchange(*host, message);
    expectCleanEnd(*host);
    const std::string path = c.url.substr(
        c.url.rfind("/img/") == std::string::npos ? c.url.size() : c.url.rfind("/img/"));
    if (c.error.empty()) {
      EXPECT_EQ(reply, saved("saved.png", "saved.png"));
      EXPECT_TRUE(readFile(downloads() / "saved.png") == imageBytes(path));
    } else {
      EXPECT_EQ(reply, failure(c.error));
      EXPECT_EQ(entriesUnder(downloads()), std::vector<std::string>{});
      // The loopback server never saw the request.
      if (!path.empty()) {
        EXPECT_FALSE(server_.seenAt(path).has_value()) << path;
      }
    }
  }
}

// A rebinding name server gives the browser a public address for the
// page's name and the host, a moment later, 127.0.0.1 (time to live 0). The
// page is placed by its URL alone: its name is never looked up, so the page
// stays on the internet, and an image under the same name is judged by the
// address actually connected to.
TEST_F(ImageDownloadTest, APageWhoseNameRebindsToLoopbackStaysOnTheInternet) {
  ASSERT_TRUE(internetAddressOnLoopback());
  kuv::test::NameServer names({{"rebind.example", {"127.0.0.1", kInternetAddress}}});
  ASSERT_TRUE(names.listening());
  const fs::path hosts = root() / "hosts";
  writeFile(hosts, "127.0.0.1 localhost\n");
  const fs::path resolvConf = root() / "resolv.conf";
  writeFile(resolvConf, kuv::test::NameServer::resolvConf());
  const std::string port = std::to_string(server_.port());
  const std::string refused =
      "KUV does not fetch an image from this computer or the local network for a page on the "
      "internet.";
  struct Case {
    const char* what;
    std::string url;
    int lookups;  // of rebind.example
  };
  const Case cases[] = {
      {"an image on loopback by address", server_.url("/img/r1.png"), 0},
      {"an image under the page's own name", "http://rebind.example:" + port + "/img/r2.png", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = names.queriesFor("rebind.example");
    json message = imageMessage(c.url, "saved.png");
    message["pageUrl"] = "http://rebind.example/gallery.html";
    auto host = startHost(withNameFiles(hosts, resolvConf));
    const json reply = exchange(*host, message);
    expectCleanEnd(*host);
    EXPECT_EQ(reply, failure(refused));
    EXPECT_EQ(entriesUnder(downloads()), std::vector<std::string>{});
    EXPECT_FALSE(server_.seenAt(c.url.substr(c.url.rfind("/img/"))).has_value());
    // Only the image's name is looked up (its A and AAAA), never the page's.
    EXPECT_EQ(names.queriesFor("rebind.example") - before > 0, c.lookups > 0);
  }
}

// A proxy that the environment names is the user's own route to the
// internet and keeps serving images there. It connects wherever it is told,
// so for a page on the internet the image's host is judged before the proxy
// sees the request: an address literal in any spelling by its range, a name
// by what it resolves to here (any address on this computer or the local
// network refuses it), and the bridge ports for every host.
TEST_F(ImageDownloadTest, AProxyOnThisComputerCarriesNoPublicPageToThisComputer) {
  ImageServer proxy;
  const fs::path hosts = root() / "hosts";
  writeFile(hosts,
            "127.0.0.1 localhost\n"
            "192.0.2.10 gallery.example\n"
            "192.0.2.11 cdn.example\n"
            "127.0.0.1 loop.example\n"
            "10.1.2.3 router.example\n"
            "192.0.2.12 both.example\n"
            "127.0.0.1 both.example\n");
  const std::string publicPage = "https://gallery.example/";
  const std::string refused =
      "KUV does not fetch an image from this computer or the local network for a page on the "
      "internet.";
  const std::string bridge = "KUV does not fetch an image from its own browser bridge.";
  const std::string port = std::to_string(server_.port());
  struct Case {
    const char* what;
    std::string page;
    std::string url;
    std::string error;  // empty: saved through the proxy
  };
  const Case cases[] = {
      {"an image on the internet", publicPage, "http://cdn.example/img/p1.png", ""},
      {"another loopback address", publicPage, "http://127.0.0.2:" + port + "/img/p2.png", refused},
      {"the unspecified address", publicPage, "http://0.0.0.0:" + port + "/img/p3.png", refused},
      {"loopback mapped into IPv6", publicPage, "http://[::ffff:127.0.0.1]:" + port + "/img/p4.png",
       refused},
      {"loopback as one number", publicPage, "http://2130706433:" + port + "/img/p5.png", refused},
      {"loopback in hexadecimal", publicPage, "http://0x7f.0.0.1:" + port + "/img/p6.png", refused},
      {"a name of loopback in the hosts file", publicPage,
       "http://loop.example:" + port + "/img/p7.png", refused},
      {"a name with a loopback and an internet address", publicPage,
       "http://both.example/img/p8.png", refused},
      {"a name on the local network", publicPage, "http://router.example/img/p9.png", refused},
      {"an intranet name of one label", publicPage, "http://nas/img/p10.png", refused},
      {"a redirect from the internet to loopback", publicPage,
       "http://cdn.example/redirect/to?url=http://127.0.0.2:" + port + "/img/p11.png", refused},
      {"the bridge port", publicPage, "http://0.0.0.0:18766/v1/hello", bridge},
      {"the other bridge port on an internet name", publicPage,
       "http://cdn.example:18767/img/p12.png", bridge},
      {"a page on this computer keeps its access", "http://localhost/",
       "http://127.0.0.2:" + port + "/img/p13.png", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(downloads());
    std::vector<std::string> wrapper = {"/usr/bin/env", "http_proxy=" + proxy.origin()};
    for (const auto& part : withHostsFile(hosts)) {
      wrapper.push_back(part);
    }
    auto host = startHost(wrapper);
    const json reply = exchange(
        *host,
        {{"action", kAction}, {"url", c.url}, {"pageUrl", c.page}, {"filename", "proxied.png"}});
    expectCleanEnd(*host);
    const auto imagePath = c.url.rfind("/img/");
    const std::string path = imagePath == std::string::npos ? "" : c.url.substr(imagePath);
    bool asked = false;
    for (const auto& seen : proxy.seen()) {
      asked = asked || (!path.empty() && seen.path.ends_with(path));
    }
    if (c.error.empty()) {
      EXPECT_EQ(reply, saved("proxied.png", "proxied.png"));
      EXPECT_TRUE(readFile(downloads() / "proxied.png") == imageBytes(path));
      // The proxy got the request in its absolute form.
      EXPECT_TRUE(asked);
    } else {
      EXPECT_EQ(reply, failure(c.error));
      EXPECT_EQ(entriesUnder(downloads()), std::vector<std::string>{});
      EXPECT_FALSE(asked);
    }
  }
  // Nothing reached loopback other than through the proxy.
  EXPECT_TRUE(server_.seen().empty());
}

// Through a proxy an https request first asks the proxy for a tunnel: the
// image's host is judged before that, so the proxy is never contacted.
TEST_F(ImageDownloadTest, AProxyIsNotAskedForATunnelToThisComputer) {
  kuv::test::RawHttpServer proxy("HTTP/1.1 200 Connection established\r\n\r\n",
                                 [](kuv::test::RawHttpServer::Connection&) {});
  ASSERT_TRUE(proxy.listening());
  auto host = startHost({"/usr/bin/env", "https_proxy=" + proxy.url("")});
  const json reply = exchange(*host, {{"action", kAction},
                                      {"url", "https://127.0.0.2:8443/img/t1.png"},
                                      {"pageUrl", "https://gallery.example/"},
                                      {"filename", "tunnel.png"}});
  expectCleanEnd(*host);
  EXPECT_EQ(reply, failure("KUV does not fetch an image from this computer or the local network "
                           "for a page on the internet."));
  EXPECT_FALSE(proxy.served());
}

TEST_F(ImageDownloadTest, AnEmptyFilenameSavesAsImageNotUnderTheServedName) {
  // One host, two messages: the second save finds the first one's name taken.
  auto host = startHost();
  EXPECT_EQ(exchange(*host, imageMessage(server_.url("/named/plain"), "")),
            saved("image", "image"));
  EXPECT_EQ(exchange(*host, imageMessage(server_.url("/named/plain"), "")),
            saved("image", "image (2)"));
  expectCleanEnd(*host);
  EXPECT_EQ(filesUnder(downloads()), (std::vector<std::string>{"image", "image (2)"}));
  EXPECT_TRUE(readFile(downloads() / "image (2)") == imageBytes("/named/plain"));
}

TEST_F(ImageDownloadTest, SubfoldersOfTheFilenameAreCreatedUnderDownloads) {
  struct Case {
    const char* filename;
    std::string replyName;
    std::string savedAs;
  };
  const Case cases[] = {
      {"Trip\\Day 1/beach.png", "Trip/Day 1/beach.png", "Trip/Day 1/beach.png"},
      {"Trip/Day 1/beach.png", "Trip/Day 1/beach.png", "Trip/Day 1/beach (2).png"},
      {"/Trip//Day 1\\beach.png", "Trip/Day 1/beach.png", "Trip/Day 1/beach (3).png"},
      {"../../outside.png", "outside.png", "outside.png"},
      {"a\\b:c.png", "a/b_c.png", "a/b_c.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    EXPECT_EQ(download(imageMessage(server_.url("/img/sub.png"), c.filename)),
              saved(c.replyName, c.savedAs));
    EXPECT_TRUE(readFile(downloads() / c.savedAs) == imageBytes("/img/sub.png"));
  }
  EXPECT_EQ(filesUnder(downloads()),
            (std::vector<std::string>{"Trip/Day 1/beach (2).png", "Trip/Day 1/beach (3).png",
                                      "Trip/Day 1/beach.png", "a/b_c.png", "outside.png"}));
  EXPECT_FALSE(fs::exists(home() / "outside.png"));
}

TEST_F(ImageDownloadTest, ABodyCutShortLeavesNoFileAnywhere) {
  // Downloads exists, so the body streams into a temporary file right there.
  fs::create_directories(downloads());
  ShortBodyServer cut;
  ASSERT_TRUE(cut.listening());
  auto host = startHost();
  const json reply = exchange(*host, imageMessage(cut.url("/cut.png"), "cut.png"));
  EXPECT_EQ(reply.value("ok", true), false) << reply.dump();
  ASSERT_TRUE(reply.contains("error") && reply["error"].is_string()) << reply.dump();
  EXPECT_FALSE(reply["error"].get<std::string>().empty());
  EXPECT_EQ(reply.size(), 2U) << reply.dump();
  // The connection goes on after the failure.
  EXPECT_EQ(exchange(*host, {{"action", "kuv-safari-zip-abort"}, {"transferId", "x"}}),
            json({{"ok", true}}));
  expectCleanEnd(*host);
  EXPECT_TRUE(cut.served());
  EXPECT_EQ(entriesUnder(downloads()), std::vector<std::string>{});
  EXPECT_EQ(filesUnder(cacheHome()), std::vector<std::string>{});
  EXPECT_EQ(filesUnder(tmpDir()), std::vector<std::string>{});
}

// Downloads on a full or a read-only file system (a tmpfs in the host's own
// mount namespace): the save fails with a sentence, the file already there is
// untouched, and nothing half-written is left. The shell lists the folder
// once the host has ended, since only the host's namespace sees the mount.
TEST_F(ImageDownloadTest, AFullOrReadOnlyDownloadsFailsAndKeepsWhatWasThere) {
  fs::create_directories(downloads());
  const std::pair<const char*, std::string> cases[] = {
      {"full", "mount -t tmpfs -o size=64k tmpfs \"$0\" && printf kept > \"$0/keep.png\""},
      {"read-only",
       "mount -t tmpfs -o size=1m tmpfs \"$0\" && printf kept > \"$0/keep.png\" && "
       "mount -o remount,ro \"$0\""},
  };
  for (const auto& [name, mount] : cases) {
    SCOPED_TRACE(name);
    auto host = startHost({"/usr/bin/unshare", "-m", "sh", "-c",
                           mount + " || exit 9; \"$1\"; status=$?; "
                                   "echo \"files: $(ls -A \"$0\" | tr '\\n' ' ')\" >&2; "
                                   "echo \"keep: $(cat \"$0/keep.png\")\" >&2; exit $status",
                           downloads().string()});
    const json reply = exchange(*host, imageMessage(server_.url("/img/large.png"), "large.png"));
    EXPECT_EQ(reply.value("ok", true), false) << reply.dump();
    ASSERT_TRUE(reply.contains("error") && reply["error"].is_string()) << reply.dump();
    const auto error = reply["error"].get<std::string>();
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.back(), '.') << error;
    expectCleanEnd(*host);
    const auto err = host->stderrText();
    EXPECT_NE(err.find("files: keep.png \n"), std::string::npos) << err;
    EXPECT_NE(err.find("keep: kept\n"), std::string::npos) << err;
  }
  EXPECT_EQ(filesUnder(cacheHome()), std::vector<std::string>{});
  EXPECT_EQ(filesUnder(tmpDir()), std::vector<std::string>{});
}

// The same, with no Downloads folder yet: the body waits elsewhere, and
// nothing is left there either.
TEST_F(ImageDownloadTest, ABodyCutShortBeforeDownloadsExistsLeavesNoFileAnywhere) {
  ShortBodyServer cut;
  ASSERT_TRUE(cut.listening());
  const json reply = download(imageMessage(cut.url("/cut.png")));
  EXPECT_EQ(reply.value("ok", true), false) << reply.dump();
  EXPECT_TRUE(cut.served());
  EXPECT_EQ(filesUnder(root()), std::vector<std::string>{"config/user-dirs.dirs"});
}

// A link planted below Downloads (an unpacked archive can carry one) is
// never followed, neither for a folder on the way nor for the file itself:
// a folder that is a link fails as a folder that cannot be made, a file name
// that is a link counts as taken. Archives and images alike, with the names
// coming from the page, from the server's header or from its URL.
TEST_F(ImageDownloadTest, LinksBelowDownloadsAreNeverFollowed) {
  const fs::path outside = home() / "outside";
  const fs::path config = home() / ".config";
  struct Case {
    const char* what;
    fs::path link;    // under Downloads
    fs::path target;  // what it points to
    std::vector<json> messages;
    std::string refusedFolder;  // the folder named in the error; empty: saved
    std::string savedAs;
  };
  const std::string zipData = "UEsFBgAAAAAAAAAAAAAAAAAAAAAAAA==";  // an empty archive
  const auto zip = [&](const std::string& name) {
    return std::vector<json>{
        {{"action", "kuv-safari-zip-begin"}, {"transferId", "t1"}},
        {{"action", "kuv-safari-zip-chunk"}, {"transferId", "t1"}, {"data", zipData}},
        {{"action", "kuv-safari-zip-finish"}, {"transferId", "t1"}, {"filename", name}}};
  };
  const Case cases[] = {
      {"an archive into a folder that links out", "sub", "../outside", zip("sub/evil.zip"), "sub",
       ""},
      {"an image named by the server's header",
       "extracted-theme",
       config,
       {imageMessage(server_.url("/named/theme"))},
       "extracted-theme/autostart",
       ""},
      {"an image named by its URL",
       "extracted-theme",
       config,
       {imageMessage(server_.url("/img/extracted-theme%2Fautostart%2Fevil2.desktop"))},
       "extracted-theme/autostart",
       ""},
      {"a link deeper down",
       "real/inner",
       outside,
       {imageMessage(server_.url("/img/deep.png"), "real/inner/deep.png")},
       "real/inner",
       ""},
      {"a link at the file's own name",
       "taken.png",
       outside / "taken.png",
       {imageMessage(server_.url("/img/taken.png"), "taken.png")},
       "",
       "taken (2).png"},
      {"an archive at a link's name", "KUV-images.zip", outside / "KUV-images.zip",
       zip("KUV-images.zip"), "", "KUV-images (2).zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(downloads());
    fs::remove_all(outside);
    fs::remove_all(config);
    fs::create_directories(outside);
    fs::create_directories(config);
    fs::create_directories((downloads() / c.link).parent_path());
    fs::create_directory_symlink(c.target, downloads() / c.link);
    auto host = startHost();
    json reply;
    for (const auto& message : c.messages) {
      reply = exchange(*host, message);
    }
    expectCleanEnd(*host);
    if (c.refusedFolder.empty()) {
      EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
      EXPECT_EQ(reply.value("savedPath", ""), (downloads() / c.savedAs).string()) << reply.dump();
    } else {
      EXPECT_EQ(reply, failure("Could not create the folder \"" +
                               (downloads() / c.refusedFolder).string() + "\": Not a directory."));
    }
    EXPECT_EQ(entriesUnder(outside), std::vector<std::string>{});
    EXPECT_EQ(entriesUnder(config), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_symlink(downloads() / c.link));
  }
}

// Downloads itself may well be a link (to a larger disk, say): the user put
// it there, so it is followed.
TEST_F(ImageDownloadTest, ADownloadsFolderThatIsALinkIsUsed) {
  const fs::path elsewhere = home() / "big disk" / "downloads";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, downloads());
  EXPECT_EQ(download(imageMessage(server_.url("/img/far.png"), "album/far.png")),
            saved("album/far.png", "album/far.png"));
  EXPECT_TRUE(readFile(elsewhere / "album" / "far.png") == imageBytes("/img/far.png"));
}

// The desktop's tools write XDG_DOWNLOAD_DIR="$HOME/" when there is no
// Downloads folder; however the home folder is spelled, files go to
// ~/Downloads, never into the home folder itself.
TEST_F(ImageDownloadTest, ADownloadsFolderThatIsTheHomeFolderMeansDownloads) {
  const std::string spellings[] = {
      "$HOME/",   "$HOME",      "$HOME/.",       "$HOME//",
      "$HOME/./", "$HOME/x/..", home().string(), home().string() + "/"};
  for (const auto& spelling : spellings) {
    SCOPED_TRACE(spelling);
    fs::remove_all(home());
    fs::create_directories(home());
    writeFile(configHome() / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + spelling + "\"\n");
    EXPECT_EQ(download(imageMessage(server_.url("/img/tool"), "bin/tool")),
              json({{"ok", true},
                    {"filename", "bin/tool"},
                    {"savedPath", (home() / "Downloads" / "bin" / "tool").string()}}));
    EXPECT_EQ(filesUnder(home()), std::vector<std::string>{"Downloads/bin/tool"});
  }
}

// A path longer than the system takes fails before anything is made, instead
// of creating folders until the system refuses one and then trying names
// that can never be made.
TEST_F(ImageDownloadTest, APathTooLongFailsAtOnceAndLeavesNoFolders) {
  fs::create_directories(downloads());
  // The folders alone would fit; with the file's name the path would not.
  std::string name;
  for (int i = 0; i < 22; ++i) {
    name += std::string(180, static_cast<char>('a' + i)) + "/";
  }
  ASSERT_LT(downloads().string().size() + 1 + name.size(), 4095U);
  name += std::string(176, 'x') + ".png";
  EXPECT_EQ(download(imageMessage(server_.url("/img/long.png"), name)),
            failure("The file name is too long to be saved in the Downloads folder."));
  EXPECT_EQ(entriesUnder(downloads()), std::vector<std::string>{});
}

// A folder that cannot be made half-way down (a tmpfs out of inodes in the
// host's own mount namespace) fails, and the folders made before it are
// removed again.
TEST_F(ImageDownloadTest, AFolderThatCannotBeMadeLeavesNoFoldersBehind) {
  fs::create_directories(downloads());
  auto host = startHost({"/usr/bin/unshare", "-m", "sh", "-c",
                         "mount -t tmpfs -o size=1m,nr_inodes=4 tmpfs \"$0\" || exit 9; \"$1\"; "
                         "status=$?; echo \"entries: $(find \"$0\" -mindepth 1 | wc -l)\" >&2; "
                         "exit $status",
                         downloads().string()});
  const json reply =
      exchange(*host, imageMessage(server_.url("/img/deep.png"), "a/b/c/d/e/f/deep.png"));
  EXPECT_EQ(reply.value("ok", true), false) << reply.dump();
  EXPECT_EQ(reply.value("error", ""), "Could not create the folder \"" +
                                          (downloads() / "a/b/c/d/e/f").string() +
                                          "\": No space left on device.");
  expectCleanEnd(*host);
  const auto err = host->stderrText();
  EXPECT_NE(err.find("entries: 0\n"), std::string::npos) << err;
}

// A name made only of blanks and invisible characters names nothing.
TEST_F(ImageDownloadTest, ANameOfBlanksAndInvisibleCharactersIsInvalid) {
  auto host = startHost();
  for (const char* name : {"\u200b", "\u00a0\u00a0", "\ufeff", "\u3000", " \u200b/\u3000.\u2060"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(exchange(*host, imageMessage(server_.url("/img/blank.png"), name)),
              failure("Invalid image filename."));
  }
  expectCleanEnd(*host);
  EXPECT_EQ(entriesUnder(downloads()), std::vector<std::string>{});
}

// An endless body stops with a sentence while a margin of the Downloads file
// system is still free, and the unfinished file is gone. Downloads is a small
// tmpfs in the host's own mount namespace, whose free space a shell loop
// samples while the host runs.
TEST_F(ImageDownloadTest, AnEndlessBodyStopsBeforeTheDiskIsFull) {
  fs::create_directories(downloads());
  kuv::test::RawHttpServer endless(kuv::test::imageHead(), [](auto& out) {
    const std::string block(64 * 1024, 'e');
    while (out.send(block)) {
    }
  });
  ASSERT_TRUE(endless.listening());
  const fs::path samples = root() / "free-blocks";
  auto host =
      startHost({"/usr/bin/unshare", "-m", "sh", "-c",
                 "mount -t tmpfs -o size=8m tmpfs \"$0\" || exit 9; "
                 "(while :; do stat -f -c %a \"$0\"; done) > \"$1\" & sampler=$!; "
                 "\"$2\"; status=$?; kill $sampler; "
                 "echo \"files: $(ls -A \"$0\" | tr '\\n' ' ')\" >&2; "
                 "echo \"least free: $(sort -n \"$1\" | head -n 1) $(stat -f -c %S \"$0\")\" >&2; "
                 "exit $status",
                 downloads().string(), samples.string()});
  const json reply = exchange(*host, imageMessage(endless.url("/endless.png"), "endless.png"));
  EXPECT_EQ(reply, failure("There is not enough free space to save the image."));
  expectCleanEnd(*host);
  const auto err = host->stderrText();
  EXPECT_NE(err.find("files: \n"), std::string::npos) << err;
  const auto least = err.find("least free: ");
  ASSERT_NE(least, std::string::npos) << err;
  long long blocks = 0;
  long long blockSize = 0;
  ASSERT_EQ(std::sscanf(err.c_str() + least, "least free: %lld %lld", &blocks, &blockSize), 2)
      << err;
  // A twentieth of the 8 MiB stays free.
  EXPECT_GE(blocks * blockSize, 8LL * 1024 * 1024 / 20) << err;
  std::printf("least free space seen: %lld bytes\n", blocks * blockSize);
}

// When standard input ends while an image is on its way, the browser (or its
// port) is gone and nobody will read the answer: the download stops at once
// and leaves nothing behind. The server sends steadily and never ends, so
// only the host's own stop ends the transfer.
TEST_F(ImageDownloadTest, TheDownloadStopsWhenTheBrowserIsGone) {
  fs::create_directories(downloads());
  std::atomic<long> sent{0};
  kuv::test::RawHttpServer steady(kuv::test::imageHead(), [&sent](auto& out) {
    const std::string block(4 * 1024, 's');
    while (out.send(block)) {
      sent += static_cast<long>(block.size());
      if (!out.pause(std::chrono::milliseconds(50))) {
        return;
      }
    }
  });
  ASSERT_TRUE(steady.listening());
  auto host = startHost();
  ASSERT_TRUE(host->writeStdin(
      kuv::test::frame(imageMessage(steady.url("/steady.png"), "steady.png").dump())));
  for (int i = 0; i < 1500 && sent < 64 * 1024; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(sent, 64 * 1024) << "the download never started";
  const auto closed = std::chrono::steady_clock::now();
  host->closeStdin();
  EXPECT_EQ(host->wait(std::chrono::seconds(20)), std::optional<int>(0));
  std::printf("the host ended %.3f s after its input closed, %ld bytes into the body\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count(),
              sent.load());
  // The server notices the connection is gone once its next block fails.
  for (int i = 0; i < 200 && !steady.served(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(steady.served());
  EXPECT_EQ(entriesUnder(downloads()), std::vector<std::string>{});
}

// The library as the browser's extension host drives it: a handler per
// request, held by the host only until it lets go.
class ImageDownloadHandlerTest : public kuv::test::ExtensionSandbox {
 protected:
  void SetUp() override {
    ExtensionSandbox::SetUp();
    // The handler finds Downloads through the environment of this process.
    for (const auto& [name, value] : hostEnvironment()) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    ExtensionSandbox::TearDown();
  }

  // The real client, with a signal once a completion it ran has returned
  // and the HTTP status that completion was given (-1 for no response).
  class ObservedClient final : public kuv::platform::HttpRequester {
   public:
    void start(kuv::platform::HttpRequest request, Completion completion) override {
      client_.start(std::move(request), [done = done_, completion = std::move(completion)](
                                            kuv::platform::HttpResult result) {
        const long status = result ? result->status : -1;
        completion(std::move(result));
        done->set_value(status);
      });
    }
    // The status, once the completion has run; nothing after a minute.
    std::optional<long> completionRan() {
      auto future = done_->get_future();
      if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        return std::nullopt;
      }
      return future.get();
    }

   private:
    std::shared_ptr<std::promise<long>> done_ = std::make_shared<std::promise<long>>();
    kuv::platform::HttpClient client_;
  };

  ImageServer server_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ImageDownloadHandlerTest, AHandlerDroppedBeforeTheAnswerNeverCompletesTheRequest) {
  ObservedClient http;
  const kuv::extension::ExtensionServices services{root(), &http};
  const kuv::test::RecordedRequest r(imageMessage(server_.url("/slow/dropped.png")));
  auto handler = std::make_shared<kuv::extension::SafariWebExtensionHandler>(services);
  handler->beginRequest(r.context);
  EXPECT_FALSE(r.context->completed());
  handler.reset();
  server_.release();

  // The answer arrived and was handed to the download's completion ...
  EXPECT_EQ(http.completionRan(), std::optional<long>(200));
  // ... which found the handler gone and neither answered nor saved.
  EXPECT_FALSE(r.context->completed());
  EXPECT_EQ(*r.completions, 0);
  EXPECT_EQ(entriesUnder(downloads()), std::vector<std::string>{});
}

TEST_F(ImageDownloadHandlerTest, AHandlerKeptAliveCompletesTheRequestExactlyOnce) {
  ObservedClient http;
  const kuv::extension::ExtensionServices services{root(), &http};
  const kuv::test::RecordedRequest r(imageMessage(server_.url("/slow/kept.png")));
  auto handler = std::make_shared<kuv::extension::SafariWebExtensionHandler>(services);
  handler->beginRequest(r.context);
  EXPECT_FALSE(r.context->completed());
  server_.release();

  EXPECT_EQ(http.completionRan(), std::optional<long>(200));
  EXPECT_TRUE(r.context->completed());
  EXPECT_EQ(*r.completions, 1);
  EXPECT_EQ(*r.reply, json({{"ok", true},
                            {"filename", "kept.png"},
                            {"savedPath", (downloads() / "kept.png").string()}}));
  EXPECT_TRUE(readFile(downloads() / "kept.png") == imageBytes("/slow/kept.png"));
  // A second answer to the same request is refused by the context.
  kuv::extension::SafariWebExtensionHandler::reply(*r.context, {{"ok", false}});
  EXPECT_EQ(*r.completions, 1);
}

}  // namespace
