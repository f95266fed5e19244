#include "platform/http_client.hpp"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <map>
#include <thread>

namespace kuv::platform {

void HTTPResponseBox::set(HttpResponse response) {
  {
    std::lock_guard guard(lock_);
    stored_ = std::move(response);
    signalled_ = true;
  }
  woken_.notify_all();
}

void HTTPResponseBox::signal() {
  {
    std::lock_guard guard(lock_);
    signalled_ = true;
  }
  woken_.notify_all();
}

HttpResult HTTPResponseBox::get() const {
  std::lock_guard guard(lock_);
  return stored_;
}

bool HTTPResponseBox::waitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock guard(lock_);
  return woken_.wait_until(guard, deadline, [this] { return signalled_; });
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

// Loopback is never reached through a proxy from the environment; other
// hosts keep whatever no_proxy the user has set.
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

struct Transfer {
  HttpRequest request;
  HttpClient::Completion completion;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string received;
  bool overflow = false;

  Transfer(HttpRequest r, HttpClient::Completion c)
      : request(std::move(r)), completion(std::move(c)) {}
  ~Transfer() {
    curl_slist_free_all(headers);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
};

size_t receiveBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  const auto limit = static_cast<size_t>(std::max<std::int64_t>(0, transfer->request.maxBodyBytes));
  if (transfer->received.size() + bytes > limit) {
    transfer->overflow = true;
    return 0;  // aborts the transfer with a write error
  }
  transfer->received.append(data, bytes);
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
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_NOPROXY, noProxy.c_str());
  // The path was encoded by the caller; curl must not squash "/../" or "/./".
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_WRITEFUNCTION, &receiveBody);
  set(CURLOPT_WRITEDATA, &t);
  set(CURLOPT_PRIVATE, &t);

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

HttpResult outcome(Transfer& t, CURLcode code) {
  if (code != CURLE_OK || t.overflow) return std::nullopt;
  long status = 0;
  if (curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status <= 0) {
    return std::nullopt;
  }
  return HttpResponse{status, std::move(t.received)};
}

struct GlobalInit {
  GlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

struct HttpClient::Worker {
  std::mutex lock;
  std::deque<std::unique_ptr<Transfer>> queued;
  bool stopping = false;
  CURLM* multi = nullptr;
  std::string noProxy = noProxyList();
  std::map<CURL*, std::unique_ptr<Transfer>> running;
  std::thread thread;

  Worker() {
    static GlobalInit init;  // curl_global_init is not thread-safe on every build
    multi = curl_multi_init();
    thread = std::thread([this] { run(); });
  }

  ~Worker() {
    {
      std::lock_guard guard(lock);
      stopping = true;
    }
    if (multi != nullptr) curl_multi_wakeup(multi);
    if (thread.joinable()) thread.join();
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // false when the worker no longer takes requests.
  bool enqueue(std::unique_ptr<Transfer>& transfer) {
    {
      std::lock_guard guard(lock);
      if (stopping || multi == nullptr) return false;
      queued.push_back(std::move(transfer));
    }
    curl_multi_wakeup(multi);
    return true;
  }

  void begin(std::unique_ptr<Transfer> transfer) {
    if (!configure(*transfer, noProxy) ||
        curl_multi_add_handle(multi, transfer->easy) != CURLM_OK) {
      transfer->completion(std::nullopt);
      return;
    }
    CURL* easy = transfer->easy;
    running.emplace(easy, std::move(transfer));
  }

  void finishDone() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      auto found = running.find(message->easy_handle);
      if (found == running.end()) continue;
      std::unique_ptr<Transfer> transfer = std::move(found->second);
      running.erase(found);
      curl_multi_remove_handle(multi, transfer->easy);
      HttpResult result = outcome(*transfer, message->data.result);
      transfer->completion(std::move(result));
    }
  }

  void run() {
    while (true) {
      std::deque<std::unique_ptr<Transfer>> fresh;
      {
        std::lock_guard guard(lock);
        if (stopping) break;
        fresh.swap(queued);
      }
      for (auto& transfer : fresh) begin(std::move(transfer));
      int active = 0;
      curl_multi_perform(multi, &active);
      finishDone();
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    for (auto& [easy, transfer] : running) {
      curl_multi_remove_handle(multi, easy);
      transfer->completion(std::nullopt);
    }
    running.clear();
    std::deque<std::unique_ptr<Transfer>> left;
    {
      std::lock_guard guard(lock);
      left.swap(queued);
    }
    for (auto& transfer : left) transfer->completion(std::nullopt);
  }
};

HttpClient::HttpClient() : worker_(std::make_unique<Worker>()) {}

HttpClient::~HttpClient() = default;

void HttpClient::start(HttpRequest request, Completion completion) {
  if (!isExpressible(request)) {
    completion(std::nullopt);
    return;
  }
  auto transfer = std::make_unique<Transfer>(std::move(request), std::move(completion));
  if (!worker_->enqueue(transfer)) transfer->completion(std::nullopt);
}

HttpResult HttpClient::fetch(HttpRequest request, double waitSeconds) {
  auto box = std::make_shared<HTTPResponseBox>();
  const double wait = std::isfinite(waitSeconds) ? std::clamp(waitSeconds, 0.0, 1e7) : 1e7;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(wait));
  start(std::move(request), [box](HttpResult result) {
    if (result.has_value()) {
      box->set(std::move(*result));
    } else {
      box->signal();
    }
  });
  (void)box->waitUntil(deadline);
  return box->get();
}

std::string percentEncodePath(std::string_view path) {
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@/";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 && byte < 0x80) {
      out += c;
    } else if (kKept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

std::string appendPathComponent(std::string_view base, std::string_view path) {
  std::string url(base);
  if (url.empty() || url.back() != '/') url += '/';
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  url += percentEncodePath(path);
  return url;
}

}  // namespace kuv::platform
