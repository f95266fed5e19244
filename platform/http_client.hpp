#pragma once

// One-shot HTTP requests on libcurl, shared by the native host (which blocks
// on each answer for a bounded time) and the Safari extension (which gets its
// answer through a completion on the client's worker thread).
//
// A blocking fetch runs its transfer on the calling thread; `start` runs
// transfers on a worker thread that the client starts on first use. Each of
// the two keeps one curl multi handle, whose connection cache lets consecutive
// requests to the same loopback service reuse a kept-alive connection.
//
// Limits that hold for every request:
// - only http and https, also for redirects; redirects are followed only when
//   the request asks for it (at most 10);
// - the answer's body is read up to `maxBodyBytes` (16 MiB unless the request
//   says otherwise); a longer answer counts as a transport failure, because
//   nothing the helpers pass on may exceed the browser's 1 MiB reply limit and
//   reading further would only hold the caller up and grow memory;
// - proxies from the environment are never used for the loopback interface.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kuv::platform {

inline constexpr std::int64_t kDefaultMaxBodyBytes = std::int64_t{16} * 1024 * 1024;

struct HttpRequest {
  std::string url;
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // curl's own limit for the whole transfer (connect, send, receive).
  double timeoutSeconds = 60.0;
  bool followRedirects = false;
  std::int64_t maxBodyBytes = kDefaultMaxBodyBytes;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Absent: not sent (a request that cannot be expressed safely), a transport
// error, no HTTP response, an oversized body, or no answer in time.
using HttpResult = std::optional<HttpResponse>;

// Hands one result from a transfer's completion to the caller waiting for it.
// Shared by both through a shared_ptr, so a completion that arrives after the
// caller gave up still writes into a live object that nobody reads any more.
class HTTPResponseBox {
 public:
  // Stores the result, replacing an earlier one, and marks the box answered.
  void set(HttpResponse response);
  // Marks the box answered without storing anything (transport error).
  void signal();
  [[nodiscard]] HttpResult get() const;
  [[nodiscard]] bool answered() const;

 private:
  mutable std::mutex lock_;
  bool signalled_ = false;
  HttpResult stored_;
};

class HttpClient {
 public:
  using Completion = std::function<void(HttpResult)>;

  HttpClient();
  // Transfers still running complete with no result.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Starts the request; `completion` runs exactly once on the worker thread
  // (or on the calling thread, with no result, when the request is rejected
  // before it is sent or the client is shutting down).
  void start(HttpRequest request, Completion completion);

  // Starts the request and blocks until its answer or until `waitSeconds`
  // have passed, whichever comes first. The transfer is not cancelled at the
  // deadline: it runs on under its own time-out, moved along by later
  // fetches, and its answer is dropped. Fetches from several threads take
  // turns.
  [[nodiscard]] HttpResult fetch(HttpRequest request, double waitSeconds);

 private:
  struct Worker;
  struct Driver;
  std::unique_ptr<Driver> driver_;
  std::mutex workerLock_;
  std::unique_ptr<Worker> worker_;
};

// Percent-encodes text for use inside a URL path: the unreserved characters,
// the sub-delimiters, ":", "@" and "/" stay as they are; every other byte
// (including "?", "#", "%" and space) becomes %XX.
[[nodiscard]] std::string percentEncodePath(std::string_view path);

// `base` followed by `path` as a path component: exactly one "/" between
// them, `path` percent-encoded so that nothing in it starts a query or a
// fragment.
[[nodiscard]] std::string appendPathComponent(std::string_view base, std::string_view path);

}  // namespace kuv::platform
