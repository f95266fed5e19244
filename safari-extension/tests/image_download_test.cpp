// Single images saved through kuv-extension-host from servers on 127.0.0.1:
// the request the server sees, the name the file gets, what is refused, and
// that a failed download leaves nothing behind. The handler-lifetime cases
// drive the library directly, since only there can a handler be dropped
// while its download is still running.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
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
  ImageServer() {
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
    port_ = server_.bind_to_any_port("127.0.0.1");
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
  [[nodiscard]] std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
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
    const std::string& p = req.path;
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
    } else if (p == "/redirect/file") {
      res.set_redirect("file:///etc/hostname");
    } else if (p == "/redirect/image") {
      res.set_redirect(url("/img/target.png"));
    } else {
      if (p.rfind("/slow/", 0) == 0) {
        gateOpen_.wait();
      }
      res.set_content(imageBytes(p), "image/png");
    }
  }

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
// up: a transfer cut short. Serves one connection.
class ShortBodyServer {
 public:
  static constexpr std::size_t kAnnounced = 1024 * 1024;
  static constexpr std::size_t kSent = 300 * 1024;

  ShortBodyServer() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_.get() < 0 ||
        ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 4) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serveOne(); });
  }
  ~ShortBodyServer() {
    stopping_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  ShortBodyServer(const ShortBodyServer&) = delete;
  ShortBodyServer& operator=(const ShortBodyServer&) = delete;

  [[nodiscard]] bool listening() const { return port_ != 0; }
  [[nodiscard]] std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  [[nodiscard]] bool served() const { return served_; }

 private:
  void serveOne() {
    pollfd waiting{listener_.get(), POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
      if (::poll(&waiting, 1, 100) == 1) {
        break;
      }
    }
    if (stopping_ || (waiting.revents & POLLIN) == 0) {
      return;
    }
    kuv::platform::FileDescriptor connection(
        ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.get() < 0) {
      return;
    }
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(connection.get(), buffer, sizeof buffer, 0);
      if (n <= 0) {
        return;
      }
      request.append(buffer, static_cast<std::size_t>(n));
    }
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " +
                         std::to_string(kAnnounced) + "\r\n\r\n";
    answer.append(kSent, 'x');
    std::size_t done = 0;
    while (done < answer.size()) {
      const ssize_t n =
          ::send(connection.get(), answer.data() + done, answer.size() - done, MSG_NOSIGNAL);
      if (n <= 0) {
        return;
      }
      done += static_cast<std::size_t>(n);
    }
    served_ = true;
  }

  kuv::platform::FileDescriptor listener_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> served_{false};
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

TEST_F(ImageDownloadTest, SendsAcceptAlwaysRefererForHttpPagesAndCookieWhenGiven) {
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
    json message = imageMessage(server_.url(path));
    if (!c.pageUrl.is_null()) {
      message["pageUrl"] = c.pageUrl;
    }
    if (!c.cookieHeader.is_null()) {
      message["cookieHeader"] = c.cookieHeader;
    }
    const std::string name = path.substr(5);
    EXPECT_EQ(download(message), saved(name, name));

    const auto seen = server_.seenAt(path);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->method, "GET");
    std::vector<std::pair<std::string, std::string>> expected = {
        {"accept", std::string(kAccept)}, {"host", "127.0.0.1:" + std::to_string(server_.port())}};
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
