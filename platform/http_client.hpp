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
// - 127.0.0.1, localhost and ::1 are reached directly, never through a proxy
//   from the environment; every other host (other spellings of loopback and
//   names that resolve to it included) goes to such a proxy like any host,
//   and a request that must not reach this computer or the local network
//   judges it with `proxiedHostAllowed`.

#include <strings.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/url_path.hpp"

namespace kuv::platform {

inline constexpr std::int64_t kDefaultMaxBodyBytes = std::int64_t{16} * 1024 * 1024;

struct HttpRequest {
  std::string url;
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // curl's own limit for the whole transfer (connect, send, receive).
  double timeoutSeconds = 60.0;
  // When set (> 0), the transfer also fails once it has moved fewer than
  // `lowSpeedBytesPerSecond` for this long, and connecting may take as long:
  // a limit on waiting rather than on the whole transfer, for bodies whose
  // size is not known in advance. At the default rate of 1 byte a second a
  // server that drips a byte now and then keeps the transfer alive for ever.
  double idleTimeoutSeconds = 0.0;
  long lowSpeedBytesPerSecond = 1;
  bool followRedirects = false;
  std::int64_t maxBodyBytes = kDefaultMaxBodyBytes;
  // When set (>= 0), the body is written to this descriptor as it arrives
  // instead of being held in memory; `maxBodyBytes` still bounds it.
  int bodyFd = -1;
  // When set (> 0) with `bodyFd`, the transfer stops (bodyNotStored, with the
  // system error ENOSPC) before a write would leave less than this many bytes
  // free on the descriptor's file system.
  std::int64_t keepFreeBytes = 0;
  // A stop requested here ends the transfer at once ("The request was
  // cancelled.").
  std::stop_token stop;
  // When set, asked about every address the transfer is about to connect to
  // (redirects included) and about the address of a kept-alive connection
  // before it is used: the address actually reached, so a name that resolves
  // differently the second time gains nothing. A connection it refuses is
  // never made or used; when none is left the transfer fails with
  // connectionNotAllowed. Runs on the transfer's thread.
  std::function<bool(const sockaddr* address, socklen_t length)> connectionAllowed;
  // With `connectionAllowed`: asked about the host and port of the URL before
  // a request for it goes to a proxy that the environment names, redirects
  // included. A proxy connects wherever it is told, so where it goes cannot
  // be judged by the address connected to (the proxy's own). The host is as
  // the URL names it once parsed: an IPv4 address in dotted decimal whatever
  // its spelling, an IPv6 address without brackets. A refusal fails the
  // transfer with connectionNotAllowed before the proxy sees the request.
  // When unset, a connection to such a proxy is used like any other.
  std::function<bool(const std::string& host, std::uint16_t port)> proxiedHostAllowed;
};

struct HttpResponse {
  long status = 0;
  std::string body;  // empty when the body went to `HttpRequest::bodyFd`
  // The header fields of the final response (after redirects), in order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string finalUrl;  // the URL that answered, after redirects

  // The value of the first header field of that name (any letter case).
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const {
    for (const auto& [field, value] : headers) {
      if (field.size() == name.size() && strncasecmp(field.data(), name.data(), name.size()) == 0) {
        return value;
      }
    }
    return std::nullopt;
  }
};

// Why no HTTP response came. Callers and traces tell these apart: a service
// that is not running (couldNotConnect) is not one that hangs (timedOut).
enum class HttpFailure {
  none,             // an HTTP response arrived
  notSent,          // the request could not be expressed safely, or the client was shutting down
  couldNotConnect,  // nothing listens there, or the host is unknown or unreachable
  timedOut,         // no complete answer in time
  connectionLost,   // the connection broke, or what came back was not HTTP
  bodyTooLarge,     // the answer's body went past the request's limit
  bodyNotStored,    // the body could not be written to the request's descriptor
  connectionNotAllowed,  // the request's connection rule refused every address it led to
};

// An HTTP response, or the kind of failure with a description for people.
// Reads like an optional response: `if (result)`, `result->status`.
class HttpResult {
 public:
  HttpResult(HttpResponse response)  // NOLINT(google-explicit-constructor)
      : response_(std::move(response)) {}
  [[nodiscard]] static HttpResult failed(HttpFailure failure, std::string description,
                                         int systemError = 0) {
    HttpResult result;
    result.failure_ = failure;
    result.errorText_ = std::move(description);
    result.systemError_ = systemError;
    return result;
  }

  [[nodiscard]] bool has_value() const { return response_.has_value(); }
  explicit operator bool() const { return has_value(); }
  [[nodiscard]] const HttpResponse& operator*() const& { return *response_; }
  [[nodiscard]] HttpResponse& operator*() & { return *response_; }
  [[nodiscard]] const HttpResponse* operator->() const { return &*response_; }
  [[nodiscard]] HttpResponse* operator->() { return &*response_; }

  [[nodiscard]] HttpFailure failure() const { return failure_; }
  // Empty when a response arrived.
  [[nodiscard]] const std::string& errorText() const { return errorText_; }
  // The errno behind a bodyNotStored failure; 0 otherwise.
  [[nodiscard]] int systemError() const { return systemError_; }

 private:
  HttpResult() = default;
  std::optional<HttpResponse> response_;
  HttpFailure failure_ = HttpFailure::none;
  std::string errorText_;
  int systemError_ = 0;
};

// Hands one result from a transfer's completion to the caller waiting for it.
// Shared by both through a shared_ptr, so a completion that arrives after the
// caller gave up still writes into a live object that nobody reads any more.
class HTTPResponseBox {
 public:
  // Stores the result, replacing an earlier one, and marks the box answered.
  void set(HttpResult result);
  // The stored result; a time-out when none has arrived yet.
  [[nodiscard]] HttpResult get() const;
  [[nodiscard]] bool answered() const;

 private:
  mutable std::mutex lock_;
  std::optional<HttpResult> stored_;
};

// Asynchronous requests, as the units that only start requests see them.
// Programs that must not load the HTTP library use such units through this
// interface without linking the client.
class HttpRequester {
 public:
  using Completion = std::function<void(HttpResult)>;
  virtual ~HttpRequester() = default;
  // Starts the request; `completion` runs exactly once, normally on a thread
  // of the requester's own.
  virtual void start(HttpRequest request, Completion completion) = 0;
};

class HttpClient final : public HttpRequester {
 public:
  HttpClient();
  // Transfers still running complete with no result.
  ~HttpClient() override;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Starts the request; `completion` runs exactly once on the worker thread
  // (or on the calling thread, with `notSent`, when the request is rejected
  // before it is sent or the client is shutting down).
  void start(HttpRequest request, Completion completion) override;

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

}  // namespace kuv::platform
