#include "platform/http_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/file_descriptor.hpp"

namespace kuv::platform {
namespace {

struct Seen {
  std::string method;
  std::string target;
  std::string path;
  std::string body;
  std::string contentType;
  std::string remotePort;
  size_t paramCount = 0;
};

// A real HTTP server on an ephemeral loopback port that records what it got.
class LocalServer {
 public:
  LocalServer() {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard guard(lock_);
        seen_.push_back(Seen{req.method, req.target, req.path, req.body,
                             req.get_header_value("Content-Type"),
                             req.get_header_value("REMOTE_PORT"), req.params.size()});
      }
      route(req, res);
    };
    server_.Get(".*", record);
    server_.Post(".*", record);
    server_.Put(".*", record);
    server_.Delete(".*", record);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is a no-op before the accept loop runs.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LocalServer() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }

  [[nodiscard]] std::string url(const std::string& path) const {
    return appendPathComponent("http://127.0.0.1:" + std::to_string(port_), path);
  }
  [[nodiscard]] std::vector<Seen> seen() const {
    std::lock_guard guard(lock_);
    return seen_;
  }

 private:
  void route(const httplib::Request& req, httplib::Response& res) {
    const std::string& p = req.path;
    if (p == "/html500") {
      res.status = 500;
      res.set_content("<html><body>broken</body></html>", "text/html");
    } else if (p == "/empty204") {
      res.status = 204;
    } else if (p.rfind("/bytes/", 0) == 0) {
      res.set_content(std::string(std::stoul(p.substr(7)), 'x'), "text/plain");
    } else if (p == "/endless") {
      res.set_chunked_content_provider("application/json", [this](size_t, httplib::DataSink& sink) {
        if (stopping_) return false;
        static const std::string chunk(4096, ' ');
        return sink.write(chunk.data(), chunk.size());
      });
    } else if (p == "/endless-slow") {
      res.set_chunked_content_provider("application/json", [this](size_t, httplib::DataSink& sink) {
        if (stopping_) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return sink.write("    ", 4);
      });
    } else if (p == "/slow") {
      for (int i = 0; i < 30 && !stopping_; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      res.set_content("{\"late\":true}", "application/json");
    } else if (p == "/redirect-http") {
      res.set_redirect(url("landing"));
    } else if (p == "/redirect-file") {
      res.set_redirect("file:///etc/passwd");
    } else {
      res.set_content("{\"ok\":true}", "application/json");
    }
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex lock_;
  std::vector<Seen> seen_;
};

HttpRequest get(const std::string& url) {
  HttpRequest request;
  request.url = url;
  request.timeoutSeconds = 10;
  return request;
}

TEST(AppendPathComponent, JoinsWithOneSlashAndEncodesTheComponent) {
  const struct {
    const char* base;
    const char* path;
    const char* url;
  } cases[] = {
      {"http://127.0.0.1:18766", "v1/hello", "http://127.0.0.1:18766/v1/hello"},
      {"http://127.0.0.1:18766/", "v1/hello", "http://127.0.0.1:18766/v1/hello"},
      {"http://127.0.0.1:18767", "/downloads", "http://127.0.0.1:18767/downloads"},
      {"http://h", "a?b=c", "http://h/a%3Fb=c"},
      {"http://h", "a#frag", "http://h/a%23frag"},
      {"http://h", "100%", "http://h/100%25"},
      {"http://h", "%41", "http://h/%2541"},
      {"http://h", "with space", "http://h/with%20space"},
      {"http://h", "caf\xc3\xa9", "http://h/caf%C3%A9"},
      {"http://h", "a\r\nb", "http://h/a%0D%0Ab"},
      {"http://h", "keep-._~!$&'()*+,;=:@", "http://h/keep-._~!$&'()*+,;=:@"},
      {"http://h", "", "http://h/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(appendPathComponent(c.base, c.path), c.url) << c.path;
  }
}

TEST(HttpClient, TheServerSeesExactlyThePathItWasGiven) {
  LocalServer server;
  HttpClient client;
  const std::vector<std::string> paths = {"v1/hello", "a?b=c",      "a#frag",      "100%",
                                          "%41",      "with space", "caf\xc3\xa9", "x/../y"};
  for (const auto& path : paths) {
    const auto result = client.fetch(get(server.url(path)), 10);
    ASSERT_TRUE(result.has_value()) << path;
    EXPECT_EQ(result->status, 200);
  }
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(seen[i].path, "/" + paths[i]);
    EXPECT_EQ(seen[i].paramCount, 0u) << "query appeared for " << paths[i];
  }
}

TEST(HttpClient, SendsMethodBodyAndHeadersAsGiven) {
  LocalServer server;
  HttpClient client;
  const struct {
    const char* method;
    std::optional<std::string> body;
  } cases[] = {
      {"GET", std::nullopt},      {"POST", std::string("{\"a\":1}")}, {"POST", std::nullopt},
      {"PUT", std::string("{}")}, {"DELETE", std::nullopt},
  };
  for (const auto& c : cases) {
    HttpRequest request = get(server.url("echo"));
    request.method = c.method;
    request.body = c.body;
    if (c.body) request.headers.emplace_back("Content-Type", "application/json");
    const auto result = client.fetch(request, 10);
    ASSERT_TRUE(result.has_value()) << c.method;
  }
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), std::size(cases));
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, cases[i].method);
    EXPECT_EQ(seen[i].body, cases[i].body.value_or(""));
    EXPECT_EQ(seen[i].contentType, cases[i].body ? "application/json" : "");
  }
}

TEST(HttpClient, AnyHttpStatusIsAResult) {
  LocalServer server;
  HttpClient client;
  const struct {
    const char* path;
    long status;
    std::string body;
  } cases[] = {
      {"html500", 500, "<html><body>broken</body></html>"},
      {"empty204", 204, ""},
      {"ok", 200, "{\"ok\":true}"},
      {"redirect-http", 302, ""},  // redirects are not followed unless asked
  };
  for (const auto& c : cases) {
    const auto result = client.fetch(get(server.url(c.path)), 10);
    ASSERT_TRUE(result.has_value()) << c.path;
    EXPECT_EQ(result->status, c.status) << c.path;
    if (c.status != 302) {
      EXPECT_EQ(result->body, c.body) << c.path;
    }
  }
}

TEST(HttpClient, RedirectsStayOnHttpWhenFollowed) {
  LocalServer server;
  HttpClient client;
  HttpRequest toHttp = get(server.url("redirect-http"));
  toHttp.followRedirects = true;
  const auto followed = client.fetch(toHttp, 10);
  ASSERT_TRUE(followed.has_value());
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(server.seen().back().path, "/landing");

  HttpRequest toFile = get(server.url("redirect-file"));
  toFile.followRedirects = true;
  EXPECT_FALSE(client.fetch(toFile, 10).has_value());
  EXPECT_FALSE(client.fetch(get("file:///etc/passwd"), 10).has_value());
}

TEST(HttpClient, BodiesAboveTheLimitGiveNoResult) {
  LocalServer server;
  HttpClient client;
  const struct {
    const char* path;
    bool answered;
  } cases[] = {{"bytes/1000", true}, {"bytes/1001", false}, {"endless", false}};
  for (const auto& c : cases) {
    HttpRequest request = get(server.url(c.path));
    request.maxBodyBytes = 1000;
    request.timeoutSeconds = 2;  // the endless body ends by the limit first
    const auto result = client.fetch(request, 10);
    EXPECT_EQ(result.has_value(), c.answered) << c.path;
    if (result) {
      EXPECT_EQ(result->body.size(), 1000u);
    }
  }
  EXPECT_TRUE(client.fetch(get(server.url("ok")), 10).has_value());
}

TEST(HttpClient, AnEndlessBodyEndsWithTheRequestTimeOut) {
  LocalServer server;
  HttpClient client;
  HttpRequest request = get(server.url("endless-slow"));
  request.timeoutSeconds = 1;
  EXPECT_FALSE(client.fetch(request, 10).has_value());
  EXPECT_TRUE(client.fetch(get(server.url("ok")), 10).has_value());
}

TEST(HttpClient, AnAnswerAfterTheWaitIsDroppedAndTheClientGoesOn) {
  LocalServer server;
  HttpClient client;
  EXPECT_FALSE(client.fetch(get(server.url("slow")), 0.2).has_value());
  const auto next = client.fetch(get(server.url("ok")), 10);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->body, "{\"ok\":true}");
  // Let the late answer arrive into its box while nobody waits for it.
  EXPECT_FALSE(client.fetch(get(server.url("slow")), 0.05).has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(1700));
  EXPECT_TRUE(client.fetch(get(server.url("ok")), 10).has_value());
}

TEST(HttpClient, ARefusedPortGivesNoResult) {
  int port = 0;
  {
    LocalServer gone;  // learn a port that is then closed again
    port = std::stoi(gone.url("").substr(17, 5));
  }
  HttpClient client;
  EXPECT_FALSE(client.fetch(get("http://127.0.0.1:" + std::to_string(port) + "/x"), 10));
}

TEST(HttpClient, ConsecutiveRequestsReuseTheConnection) {
  LocalServer server;
  HttpClient client;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.fetch(get(server.url("ok")), 10));
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].remotePort, seen[1].remotePort);
  EXPECT_EQ(seen[1].remotePort, seen[2].remotePort);
}

// Answers the first request it gets and hangs up on every later one after
// reading it whole, as a server that dies between two requests on a kept-alive
// connection would. Every request it reads is counted, on any connection.
class HangUpOnSecondRequest {
 public:
  HangUpOnSecondRequest() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(listener_.get(), 4) == 0 &&
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~HangUpOnSecondRequest() {
    stopping_ = true;
    thread_.join();
  }
  HangUpOnSecondRequest(const HangUpOnSecondRequest&) = delete;
  HangUpOnSecondRequest& operator=(const HangUpOnSecondRequest&) = delete;

  [[nodiscard]] std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/x";
  }
  [[nodiscard]] int requests() const { return requests_; }

 private:
  // Reads one request with its Content-Length body; false at the end of the connection.
  bool readRequest(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
      const auto headerEnd = text.find("\r\n\r\n");
      if (headerEnd != std::string::npos) {
        std::size_t length = 0;
        if (const auto at = text.find("Content-Length: "); at != std::string::npos) {
          length = std::stoul(text.substr(at + 16));
        }
        if (text.size() >= headerEnd + 4 + length) {
          ++requests_;
          return true;
        }
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) {
        if (stopping_) return false;
        continue;
      }
      const auto n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return false;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }

  void serve() {
    std::vector<std::thread> connections;
    while (!stopping_) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections.emplace_back([this, fd] {
        FileDescriptor connection(fd);
        while (readRequest(connection.get())) {
          if (requests_ > 1) break;  // hang up on every request after the first, unanswered
          const std::string answer =
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
          if (::write(connection.get(), answer.data(), answer.size()) < 0) break;
        }
      });
    }
    for (auto& connection : connections) connection.join();
  }

  FileDescriptor listener_;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A POST that reached the server is never sent again behind the caller's back
// when its kept-alive connection dies: the server may have acted on it.
TEST(HttpClient, APostIsSentAtMostOnceWhenItsConnectionDies) {
  HangUpOnSecondRequest server;
  HttpClient client;
  HttpRequest request = get(server.url());
  request.method = "POST";
  request.body = std::string(R"({"n":1})");
  ASSERT_TRUE(client.fetch(request, 10).has_value());
  request.body = std::string(R"({"n":2})");
  const auto second = client.fetch(request, 10);
  EXPECT_FALSE(second.has_value());
  EXPECT_EQ(second.failure(), HttpFailure::connectionLost) << second.errorText();
  EXPECT_EQ(server.requests(), 2) << "the second POST was sent again";
}

TEST(HttpClient, RequestsThatCouldSmuggleHeadersAreNotSent) {
  LocalServer server;
  HttpClient client;
  HttpRequest badValue = get(server.url("ok"));
  badValue.headers.emplace_back("X-KUV-Native-Bridge", "token\r\nX-Evil: 1");
  HttpRequest badName = get(server.url("ok"));
  badName.headers.emplace_back("X Bad", "v");
  HttpRequest badMethod = get(server.url("ok"));
  badMethod.method = "GET /other HTTP/1.1\r\n";
  for (const auto& request : {badValue, badName, badMethod}) {
    EXPECT_FALSE(client.fetch(request, 10).has_value());
  }
  EXPECT_TRUE(server.seen().empty());
}

TEST(HttpClient, CompletionRunsOnceOnTheWorkerThread) {
  LocalServer server;
  HttpClient client;
  std::promise<std::thread::id> where;
  std::atomic<int> calls{0};
  client.start(get(server.url("ok")), [&](HttpResult result) {
    EXPECT_TRUE(result.has_value());
    if (calls.fetch_add(1) == 0) where.set_value(std::this_thread::get_id());
  });
  const auto id = where.get_future().get();
  EXPECT_NE(id, std::this_thread::get_id());
  ASSERT_TRUE(client.fetch(get(server.url("ok")), 10));  // a later request still works
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace kuv::platform
