#include "platform/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <thread>

#include "platform/free_space.hpp"
#include "platform/full_write.hpp"

namespace kuv::platform {

void HTTPResponseBox::set(HttpResult result) {
  std::lock_guard guard(lock_);
  stored_ = std::move(result);
}

HttpResult HTTPResponseBox::get() const {
  std::lock_guard guard(lock_);
  if (stored_) return *stored_;
  return HttpResult::failed(HttpFailure::timedOut, "The request timed out.");
}

bool HTTPResponseBox::answered() const {
  std::lock_guard guard(lock_);
  return stored_.has_value();
}

namespace {

bool isTokenChar(unsigned char c) {
  if (std::isalnum(c) != 0) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
}

// A header value must not be able to end the header or the request early.
bool isSafeHeaderValue(std::string_view text) {
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool isExpressible(const HttpRequest& request) {
  if (!isToken(request.method)) return false;
  if (request.url.find_first_of(std::string_view("\r\n\0 ", 4)) != std::string::npos) return false;
  return std::all_of(request.headers.begin(), request.headers.end(), [](const auto& header) {
    return isToken(header.first) && isSafeHeaderValue(header.second);
  });
}

long timeoutMilliseconds(double seconds) {
  if (!std::isfinite(seconds)) return seconds > 0 ? 0L : 1L;  // +inf: no limit
  // curl treats 0 as "no limit"; the shortest limit we can ask for is 1 ms.
  const double ms = std::clamp(seconds * 1000.0, 1.0, 1e9);
  return static_cast<long>(ms);
}

// The usual names of loopback go directly, not through a proxy from the
// environment; other hosts keep whatever no_proxy the user has set. Other
// spellings of loopback still go to a proxy (curl matches no_proxy by name),
// which is why a request with a connection rule judges proxied hosts itself.
std::string noProxyList() {
  std::string list = "127.0.0.1,localhost,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
      list += ',';
      list += value;
      break;
    }
  }
  return list;
}

// The addresses of the proxies that the environment names (a superset of the
// variables curl reads), resolved now. A connection to one of them goes to
// the user's own route to everything, not to what the request names: the
// request's connection rule does not judge it.
std::vector<sockaddr_storage> environmentProxies() {
  std::vector<sockaddr_storage> found;
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    CURLU* url = curl_url();
    if (url == nullptr) continue;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_set(url, CURLUPART_URL, value, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) ==
            CURLUE_OK &&
        curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      if (curl_url_get(url, CURLUPART_PORT, &port, 0) != CURLUE_OK) port = nullptr;
      std::string bare = host;
      if (bare.size() >= 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
      addrinfo hints{};
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* list = nullptr;
      // 1080: curl's proxy port when none is given.
      if (::getaddrinfo(bare.c_str(), port != nullptr ? port : "1080", &hints, &list) == 0) {
        for (const addrinfo* at = list; at != nullptr; at = at->ai_next) {
          sockaddr_storage one{};
          std::memcpy(&one, at->ai_addr, std::min<std::size_t>(at->ai_addrlen, sizeof one));
          found.push_back(one);
        }
        ::freeaddrinfo(list);
      }
    }
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(url);
  }
  return found;
}

bool sameEndpoint(const sockaddr_storage& known, const sockaddr* address, socklen_t length) {
  if (known.ss_family != address->sa_family) return false;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in a{};
    sockaddr_in b{};
    std::memcpy(&a, &known, sizeof a);
    std::memcpy(&b, address, sizeof b);
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 a{};
    sockaddr_in6 b{};
    std::memcpy(&a, &known, sizeof a);
    std::memcpy(&b, address, sizeof b);
    return a.sin6_port == b.sin6_port &&
           std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
  }
  return false;
}

struct Transfer {
  HttpRequest request;
  HttpClient::Completion completion;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string received;
  std::int64_t receivedBytes = 0;
  bool overflow = false;
  int sinkError = 0;                      // errno of a failed write to the request's descriptor
  bool connectionRefused = false;         // the request's rule refused an address
  std::vector<sockaddr_storage> proxies;  // for a request with a connection rule

  // Whether the request's rule (if any) lets the transfer use a connection to
  // `address`; a refusal is remembered. A connection to a proxy is judged by
  // where the request through it goes.
  bool mayConnect(const sockaddr* address, socklen_t length) {
    if (!request.connectionAllowed) return true;
    const bool toProxy = std::any_of(proxies.begin(), proxies.end(), [&](const auto& proxy) {
      return sameEndpoint(proxy, address, length);
    });
    if (toProxy ? mayAskProxy() : request.connectionAllowed(address, length)) return true;
    connectionRefused = true;
    return false;
  }

  // Whether the URL the transfer is at (the first or a redirect's) may go to
  // a proxy.
  [[nodiscard]] bool mayAskProxy() const {
    if (!request.proxiedHostAllowed) return true;
    char* current = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK ||
        current == nullptr) {
      return false;
    }
    const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    char* host = nullptr;
    char* port = nullptr;
    bool allowed = false;
    if (url && curl_url_set(url.get(), CURLUPART_URL, current, 0) == CURLUE_OK &&
        curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(url.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      std::string bare = host;
      if (bare.size() >= 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
      const long number = std::strtol(port, nullptr, 10);
      allowed = number > 0 && number <= 65535 &&
                request.proxiedHostAllowed(bare, static_cast<std::uint16_t>(number));
    }
    curl_free(host);
    curl_free(port);
    return allowed;
  }
  // What may still be written before free space is looked at again.
  std::int64_t freeAllowance = 0;
  // Wakes the transfer's multi handle when a stop is requested, so the
  // transfer ends at once rather than at the next poll.
  std::optional<std::stop_callback<std::function<void()>>> wakeOnStop;
  std::vector<std::pair<std::string, std::string>> responseHeaders;
  char errorText[CURL_ERROR_SIZE] = {};

  Transfer(HttpRequest r, HttpClient::Completion c)
      : request(std::move(r)), completion(std::move(c)) {}
  ~Transfer() {
    // The easy handle still points at the header list until it is cleaned up.
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
};

// Whether `bytes` more can be written to the body's descriptor and leave the
// free space the request asks to keep. The file system is asked again after
// every mebibyte, or sooner when the margin is near, since others write to
// it too.
bool keepsFreeSpace(Transfer& t, std::size_t bytes) {
  constexpr std::int64_t kRecheckBytes = std::int64_t{1} << 20;
  const auto wanted = static_cast<std::int64_t>(bytes);
  if (t.request.keepFreeBytes <= 0) {
    return true;
  }
  if (wanted > t.freeAllowance) {
    const auto writable = bytesWritableKeeping(t.request.bodyFd, t.request.keepFreeBytes);
    // Nothing to go by: the write will tell.
    t.freeAllowance = std::min(writable.value_or(wanted + kRecheckBytes), wanted + kRecheckBytes);
    if (wanted > t.freeAllowance) {
      return false;
    }
  }
  t.freeAllowance -= wanted;
  return true;
}

// Asked by curl while a transfer runs: a nonzero answer cancels it.
int checkStop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* transfer = static_cast<const Transfer*>(user);
  return transfer->request.stop.stop_requested() ? 1 : 0;
}

// Opens the socket of every new connection, unless the request's rule refuses
// its address: curl then goes on with the next address, if any.
curl_socket_t openSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* transfer = static_cast<Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && !transfer->mayConnect(&address->addr, address->addrlen)) {
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Asked before each request goes out, on a new or a kept-alive connection
// (one opened for another transfer, or reused for a redirect, never passed
// through openSocket for this one).
int checkBeforeRequest(void* user, char* primaryIp, char*, int primaryPort, int) {
  auto* transfer = static_cast<Transfer*>(user);
  sockaddr_in6 v6{};
  sockaddr_in v4{};
  const sockaddr* address = nullptr;
  socklen_t length = 0;
  if (::inet_pton(AF_INET, primaryIp, &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(primaryPort));
    address = reinterpret_cast<const sockaddr*>(&v4);
    length = sizeof v4;
  } else if (::inet_pton(AF_INET6, primaryIp, &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(primaryPort));
    address = reinterpret_cast<const sockaddr*>(&v6);
    length = sizeof v6;
  }
  if (address == nullptr) {
    transfer->connectionRefused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  if (!transfer->mayConnect(address, length)) {
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

size_t receiveBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  const std::int64_t limit = std::max<std::int64_t>(0, transfer->request.maxBodyBytes);
  if (static_cast<std::uint64_t>(transfer->receivedBytes) + bytes >
      static_cast<std::uint64_t>(limit)) {
    transfer->overflow = true;
    return 0;  // aborts the transfer with a write error
  }
  transfer->receivedBytes += static_cast<std::int64_t>(bytes);
  if (transfer->request.bodyFd >= 0 && !keepsFreeSpace(*transfer, bytes)) {
    transfer->sinkError = ENOSPC;
    return 0;
  }
  if (transfer->request.bodyFd >= 0) {
    if (!writeAll(transfer->request.bodyFd, std::string_view(data, bytes))) {
      transfer->sinkError = errno != 0 ? errno : EIO;
      return 0;
    }
    return bytes;
  }
  transfer->received.append(data, bytes);
  return bytes;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Keeps the header fields of the last response only: a redirect or an
// interim 1xx answer starts a new set with its status line.
size_t receiveHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  const std::string_view line(data, bytes);
  if (line.rfind("HTTP/", 0) == 0) {
    transfer->responseHeaders.clear();
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    transfer->responseHeaders.emplace_back(std::string(line.substr(0, colon)),
                                           std::string(trimmed(line.substr(colon + 1))));
  }
  return bytes;
}

// Configures the easy handle; false when curl refuses an option.
bool configure(Transfer& t, const std::string& noProxy) {
  t.easy = curl_easy_init();
  if (t.easy == nullptr) return false;
  const HttpRequest& r = t.request;
  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(t.easy, option, value) == CURLE_OK;
  };
  set(CURLOPT_URL, r.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, r.followRedirects ? 1L : 0L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_TIMEOUT_MS, timeoutMilliseconds(r.timeoutSeconds));
  if (r.idleTimeoutSeconds > 0) {
    set(CURLOPT_CONNECTTIMEOUT_MS, timeoutMilliseconds(r.idleTimeoutSeconds));
    set(CURLOPT_LOW_SPEED_LIMIT, std::max(1L, r.lowSpeedBytesPerSecond));
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::ceil(std::min(r.idleTimeoutSeconds, 1e6))));
  }
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_NOPROXY, noProxy.c_str());
  // The path was encoded by the caller; curl must not squash "/../" or "/./".
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_WRITEFUNCTION, &receiveBody);
  set(CURLOPT_WRITEDATA, &t);
  set(CURLOPT_HEADERFUNCTION, &receiveHeader);
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_ERRORBUFFER, t.errorText);
  if (r.stop.stop_possible()) {
    set(CURLOPT_XFERINFOFUNCTION, &checkStop);
    set(CURLOPT_XFERINFODATA, &t);
    set(CURLOPT_NOPROGRESS, 0L);
  }
  set(CURLOPT_PRIVATE, &t);
  if (r.connectionAllowed) {
    t.proxies = environmentProxies();
    set(CURLOPT_OPENSOCKETFUNCTION, &openSocket);
    set(CURLOPT_OPENSOCKETDATA, &t);
    set(CURLOPT_PREREQFUNCTION, &checkBeforeRequest);
    set(CURLOPT_PREREQDATA, &t);
  }

  for (const auto& [name, value] : r.headers) {
    const std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(t.headers, line.c_str());
    if (next == nullptr) return false;
    t.headers = next;
  }
  // A body goes out with the caller's Content-Type or none at all, never
  // curl's form-encoding default.
  const bool hasContentType = std::any_of(
      r.headers.begin(), r.headers.end(),
      [](const auto& header) { return strcasecmp(header.first.c_str(), "Content-Type") == 0; });
  if (!hasContentType) {
    curl_slist* next = curl_slist_append(t.headers, "Content-Type:");
    if (next == nullptr) return false;
    t.headers = next;
  }
  // No "Expect: 100-continue" round trip before a body.
  if (curl_slist* next = curl_slist_append(t.headers, "Expect:"); next != nullptr) {
    t.headers = next;
  } else {
    return false;
  }
  set(CURLOPT_HTTPHEADER, t.headers);

  // libcurl sends a request again on a fresh connection when a kept-alive one
  // turns out dead before the answer. The server may already have acted on
  // it, so anything but GET and HEAD goes out on a connection of its own and
  // reaches the server at most once.
  if (r.method != "GET" && r.method != "HEAD") {
    set(CURLOPT_FRESH_CONNECT, 1L);
  }
  if (r.body.has_value()) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
    set(CURLOPT_POSTFIELDS, r.body->data());
    if (r.method != "POST") set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
  } else if (r.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (r.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (r.method == "POST") {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    set(CURLOPT_POSTFIELDS, "");
  } else {
    set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  return ok;
}

HttpFailure failureOf(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpFailure::couldNotConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpFailure::timedOut;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return HttpFailure::notSent;
    default:
      return HttpFailure::connectionLost;
  }
}

HttpResult outcome(Transfer& t, CURLcode code) {
  if (t.overflow) {
    return HttpResult::failed(HttpFailure::bodyTooLarge, "The server's answer is too large.");
  }
  if (t.sinkError != 0) {
    return HttpResult::failed(HttpFailure::bodyNotStored, std::strerror(t.sinkError), t.sinkError);
  }
  // A refused address that another address of the same name replaced does not
  // count; the transfer failing to connect or being stopped before a request
  // does.
  if (t.connectionRefused && (code == CURLE_COULDNT_CONNECT || code == CURLE_ABORTED_BY_CALLBACK ||
                              code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR)) {
    return HttpResult::failed(HttpFailure::connectionNotAllowed,
                              "The connection to that address is not allowed.");
  }
  if (code == CURLE_ABORTED_BY_CALLBACK) {
    return HttpResult::failed(HttpFailure::connectionLost, "The request was cancelled.");
  }
  if (code != CURLE_OK) {
    std::string text = t.errorText[0] != '\0' ? t.errorText : curl_easy_strerror(code);
    return HttpResult::failed(failureOf(code), std::move(text));
  }
  long status = 0;
  if (curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status <= 0) {
    return HttpResult::failed(HttpFailure::connectionLost, "The server sent no HTTP response.");
  }
  HttpResponse response{status, std::move(t.received), std::move(t.responseHeaders), {}};
  if (char* url = nullptr;
      curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) {
    response.finalUrl = url;
  }
  return response;
}

HttpResult notSent() {
  return HttpResult::failed(HttpFailure::notSent, "The request could not be sent.");
}

void initialiseCurlOnce() {
  // curl_global_init is not thread-safe on every build.
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

CURLM* newMultiHandle() {
  initialiseCurlOnce();
  return curl_multi_init();
}

// One curl multi handle with the transfers it runs. Its connection cache lets
// consecutive requests to the same loopback service reuse a kept-alive
// connection. Used by one thread at a time.
class TransferSet {
 public:
  TransferSet() : multi_(newMultiHandle()) {}
  // Transfers still running complete with no result.
  ~TransferSet() {
    for (auto& [easy, transfer] : running_) {
      curl_multi_remove_handle(multi_, easy);
      transfer->completion(
          HttpResult::failed(HttpFailure::connectionLost, "The request was cancelled."));
    }
    running_.clear();
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }
  TransferSet(const TransferSet&) = delete;
  TransferSet& operator=(const TransferSet&) = delete;

  [[nodiscard]] CURLM* multi() const { return multi_; }

  void begin(std::unique_ptr<Transfer> transfer) {
    if (multi_ == nullptr || !configure(*transfer, noProxy_) ||
        curl_multi_add_handle(multi_, transfer->easy) != CURLM_OK) {
      transfer->completion(notSent());
      return;
    }
    if (transfer->request.stop.stop_possible()) {
      transfer->wakeOnStop.emplace(transfer->request.stop,
                                   [multi = multi_] { curl_multi_wakeup(multi); });
    }
    CURL* easy = transfer->easy;
    running_.emplace(easy, std::move(transfer));
  }

  // Moves every transfer along and completes the finished ones.
  void perform() {
    int active = 0;
    curl_multi_perform(multi_, &active);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      auto found = running_.find(message->easy_handle);
      if (found == running_.end()) continue;
      std::unique_ptr<Transfer> transfer = std::move(found->second);
      running_.erase(found);
      curl_multi_remove_handle(multi_, transfer->easy);
      HttpResult result = outcome(*transfer, message->data.result);
      transfer->completion(std::move(result));
    }
  }

  // Waits for network activity, a wake-up or the time-out.
  void poll(int timeoutMs) { curl_multi_poll(multi_, nullptr, 0, timeoutMs, nullptr); }

 private:
  CURLM* multi_;
  std::string noProxy_ = noProxyList();
  std::map<CURL*, std::unique_ptr<Transfer>> running_;
};

}  // namespace

// The transfers of `start`, on a thread of their own.
struct HttpClient::Worker {
  std::mutex lock;
  std::deque<std::unique_ptr<Transfer>> queued;
  bool stopping = false;
  TransferSet transfers;
  std::thread thread;

  Worker() {
    thread = std::thread([this] { run(); });
  }

  ~Worker() {
    {
      std::lock_guard guard(lock);
      stopping = true;
    }
    if (transfers.multi() != nullptr) curl_multi_wakeup(transfers.multi());
    if (thread.joinable()) thread.join();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // false when the worker no longer takes requests.
  bool enqueue(std::unique_ptr<Transfer>& transfer) {
    {
      std::lock_guard guard(lock);
      if (stopping || transfers.multi() == nullptr) return false;
      queued.push_back(std::move(transfer));
    }
    curl_multi_wakeup(transfers.multi());
    return true;
  }

  void run() {
    while (true) {
      std::deque<std::unique_ptr<Transfer>> fresh;
      {
        std::lock_guard guard(lock);
        if (stopping) break;
        fresh.swap(queued);
      }
      for (auto& transfer : fresh) transfers.begin(std::move(transfer));
      transfers.perform();
      transfers.poll(1000);
    }
    std::deque<std::unique_ptr<Transfer>> left;
    {
      std::lock_guard guard(lock);
      left.swap(queued);
    }
    for (auto& transfer : left) transfer->completion(notSent());
  }
};

// The transfers of `fetch`, moved along by the fetching thread itself: a
// blocking caller gains nothing from a second thread and would pay two thread
// wake-ups per request. A transfer whose caller gave up stays in the set and
// runs on under its own time-out whenever a later fetch moves the set.
struct HttpClient::Driver {
  std::mutex lock;  // one fetch at a time
  TransferSet transfers;
};

HttpClient::HttpClient() : driver_(std::make_unique<Driver>()) {}

HttpClient::~HttpClient() = default;

void HttpClient::start(HttpRequest request, Completion completion) {
  if (!isExpressible(request)) {
    completion(notSent());
    return;
  }
  Worker* worker = nullptr;
  {
    // The worker thread exists only for clients that use it.
    std::lock_guard guard(workerLock_);
    if (!worker_) worker_ = std::make_unique<Worker>();
    worker = worker_.get();
  }
  auto transfer = std::make_unique<Transfer>(std::move(request), std::move(completion));
  if (!worker->enqueue(transfer)) transfer->completion(notSent());
}

HttpResult HttpClient::fetch(HttpRequest request, double waitSeconds) {
  if (!isExpressible(request)) return notSent();
  auto box = std::make_shared<HTTPResponseBox>();
  const double wait = std::isfinite(waitSeconds) ? std::clamp(waitSeconds, 0.0, 1e7) : 1e7;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(wait));
  std::lock_guard guard(driver_->lock);
  TransferSet& transfers = driver_->transfers;
  transfers.begin(std::make_unique<Transfer>(
      std::move(request), [box](HttpResult result) { box->set(std::move(result)); }));
  while (true) {
    transfers.perform();
    if (box->answered()) break;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    // Rounded up, so that a wait never ends just short of the deadline.
    const auto leftMs = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    transfers.poll(static_cast<int>(std::min<std::int64_t>(leftMs, 1000)));
  }
  return box->get();
}

}  // namespace kuv::platform
