/*
 * Simulates a two-sided HTTP bridge in-process, so that a client can be run against scripted
 * answers, delays and faults. A request goes through handle, which records it, tells the observer,
 * checks the side's credential, may draw a random fault, and then answers from an override or with
 * canned JSON. The public side also unwraps requests sent to /v1/legacy-api and answers them as
 * the private side would, even while the private listener is down. Handler threads and the test
 * share State: `lock` guards the changing settings and records, and `listenersLock` the starting
 * and stopping of listeners. The public listener runs from start to destruction, while the private
 * one can come and go.
 */
#include "tools/bridge_sim.hpp"

#include <httplib.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "platform/json_value.hpp"

namespace kuv::tools {

using nlohmann::json;

// HTTP header names ignore case, so this scans instead of using the map's own lookup. An absent
// header gives nothing while an empty one gives "", and handle relies on that to tell 401 from
// 403.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return std::nullopt;
}

// Two lower-case digits per byte: randomHex(16) gives 32 characters, and 0 gives an empty string.
std::string randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  std::size_t filled = 0;
  while (filled < bytes) {
    // getrandom may return fewer bytes than asked, or -1 when a signal interrupts it. Only a
    // positive result moves `filled`, so the next call carries on where the last one ended.
    const ssize_t got = getrandom(raw.data() + filled, bytes - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (const char c : raw) {
    // A plain char may be signed, and a negative value shifted right would index before the table.
    // As unsigned, 0xA7 gives index 10 and then 7, so "a7".
    const auto byte = static_cast<unsigned char>(c);
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  }
  return out;
}

namespace {

constexpr const char* kJsonType = "application/json";

// An answer held apart from the httplib response, so that an override can replace its status, body
// or content type one by one before it is sent.
struct Answer {
  int status = 200;
  std::string body;
  std::string contentType = kJsonType;
};

Answer jsonAnswer(int status, const json& body) {
  return Answer{status, body.dump(), kJsonType};
}

Answer errorAnswer(int status, const std::string& message) {
  return jsonAnswer(status, json{{"ok", false}, {"error", message}});
}

// Spaces with a '{' at every 64th byte, so 64 KiB holds 1024 braces. A body built from it is not
// valid JSON.
std::string filler(std::size_t size) {
  std::string chunk(size, ' ');
  for (std::size_t i = 0; i < size; i += 64) chunk[i] = '{';
  return chunk;
}

// The JSON object `body` with a "padding" member that brings it to `size`
// bytes; anything else, or a body already that long, is returned unchanged.
std::string padded(const std::string& body, std::size_t size) {
  auto parsed = kuv::platform::jsonValue(body);
  if (!parsed || !parsed->is_object()) return body;
  json& object = *parsed;
  object["padding"] = "";
  // Measured with the empty member already in place, so its key, quotes and comma are counted.
  // {"ok":true} is 11 bytes and 24 with the empty padding; a wanted size of 100 then needs 76 'x'.
  const std::size_t bare = object.dump().size();
  if (bare >= size) return body;
  // 'x' needs no escaping, so each one adds exactly one byte.
  object["padding"] = std::string(size - bare, 'x');
  return object.dump();
}

// One listening HTTP server on its own thread.
struct Listener {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  // Shared with the handlers and polled by slow or endless answers. Each start makes a new flag,
  // so stopping one server does not affect the next.
  std::shared_ptr<std::atomic<bool>> stopping;

  [[nodiscard]] bool running() const { return server != nullptr; }

  void stop() {
    if (!server) return;
    // The flag goes up before the join: the server's thread ends only after its running handlers
    // do, and an endless body ends only when it sees the flag.
    stopping->store(true);
    server->stop();
    // The thread works on a raw pointer to the server, so it must be over before reset() frees it.
    if (thread.joinable()) thread.join();
    server.reset();
  }
};

}  // namespace

// Everything the handler threads and the public methods share. A thread holding `listenersLock`
// may be joining handler threads, so code that runs inside a handler must not wait for that lock.
struct BridgeSim::State {
  BridgeSimOptions options;
  mutable std::mutex lock;
  std::condition_variable wake;  // delays and the pending private start
  // Guarded by `lock` and never cleared again: it ends delays early and makes a pending private
  // start give up.
  bool stopping = false;
  // Keyed by side and exact path, so the same path can behave differently on the two sides.
  std::map<std::pair<BridgeSide, std::string>, EndpointOverride> overrides;
  std::vector<RecordedRequest> received;
  // Tokens handed out by /v1/hello. They are not removed, so an earlier token stays valid after a
  // later hello.
  std::set<std::string> sessionTokens;
  std::function<void(const RecordedRequest&)> observer;
  std::mt19937_64 faultRandom;  // under `lock`
  // Indexed by the Fault value, with Fault::None counted too; guarded by `lock`.
  std::array<std::size_t, kFaultKinds> faultsGiven{};

  std::mutex listenersLock;  // serialises starting and stopping listeners
  Listener publicListener;
  Listener privateListener;
  std::mutex pendingLock;  // guards the thread object below
  std::thread pendingPrivateStart;
  bool privateStartPending = false;  // under `lock`

  // Covers a start() that fails halfway. After ~BridgeSim it is a second pass, which also joins a
  // private start that a handler scheduled while the first pass was running.
  ~State() { shutdown(); }

  // Can be called repeatedly. The pending start is joined before the listeners stop; otherwise it
  // could bring the private listener up again afterwards.
  void shutdown() {
    {
      // Set under the lock, so that a thread between testing the flag and going to sleep cannot
      // miss the notification.
      std::lock_guard guard(lock);
      stopping = true;
    }
    wake.notify_all();
    {
      std::lock_guard pending(pendingLock);
      if (pendingPrivateStart.joinable()) pendingPrivateStart.join();
    }
    std::lock_guard guard(listenersLock);
    privateListener.stop();
    publicListener.stop();
  }

  // The caller holds `listenersLock`. A running listener counts as success, and a failed bind
  // leaves `listener` as it was, so the call can be repeated.
  bool startListener(Listener& listener, BridgeSide side, int port) {
    if (listener.running()) return true;
    auto server = std::make_unique<httplib::Server>();
    auto stopFlag = std::make_shared<std::atomic<bool>>(false);
    // Only SO_REUSEADDR: a second service on the same port must fail to bind
    // instead of sharing it.
    server->set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    // Short keep-alive so that stopping never waits long on an idle client.
    server->set_keep_alive_timeout(1);
    // Headers and body leave in separate writes; without this, Nagle and the
    // peer's delayed ACK add tens of milliseconds to every answer.
    server->set_tcp_nodelay(true);
    // The copy of `stopFlag` keeps the flag alive as long as the server holds this handler, which
    // is what lets answers keep a plain pointer to it.
    auto handler = [this, side, stopFlag](const httplib::Request& req, httplib::Response& res) {
      handle(side, req, res, *stopFlag);
    };
    // One pattern takes every path, so that requests for unknown paths or with wrong methods reach
    // handle too and are recorded before they are refused.
    server->Get(".*", handler);
    server->Post(".*", handler);
    server->Put(".*", handler);
    server->Patch(".*", handler);
    server->Delete(".*", handler);
    server->Options(".*", handler);
    // Binding on the caller's thread lets a taken port be reported as the return value; only the
    // accept loop runs on the new thread.
    if (!server->bind_to_port(options.host, port)) return false;
    httplib::Server* raw = server.get();
    listener.stopping = stopFlag;
    listener.server = std::move(server);
    listener.thread = std::thread([raw] { raw->listen_after_bind(); });
    // httplib's stop() does nothing until the accept loop runs; wait for it
    // so that a quick start/stop never leaves a listener behind.
    while (!raw->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  }

  // Returns without waiting for the delay. A request that comes while another start is waiting is
  // dropped, and the delay is read now, so a later setPrivateDelay does not change it.
  void schedulePrivateStart() {
    std::chrono::milliseconds delay;
    {
      std::lock_guard guard(lock);
      if (stopping || privateStartPending) return;
      privateStartPending = true;
      delay = options.privateDelay;
    }
    std::lock_guard pending(pendingLock);
    // The previous thread may have finished but is still joinable, and assigning over a joinable
    // std::thread ends the process.
    if (pendingPrivateStart.joinable()) pendingPrivateStart.join();
    pendingPrivateStart = std::thread([this, delay] {
      {
        std::unique_lock guard(lock);
        // The predicate matters because `wake` is shared with delayFor: a wake-up without
        // `stopping` must not cut the delay short.
        wake.wait_for(guard, delay, [this] { return stopping; });
        // Cleared before the listener starts, so a restart request from here on is accepted again;
        // it joins this thread before it makes its own.
        privateStartPending = false;
        if (stopping) return;
      }
      // `lock` is released by now, so handlers on the public side go on answering while the
      // private listener starts.
      std::lock_guard guard(listenersLock);
      (void)startListener(privateListener, BridgeSide::Private, options.privatePort);
    });
  }

  // Sleeps for the override's delay; false when the service is stopping.
  bool delayFor(std::chrono::milliseconds delay, const std::atomic<bool>& listenerStopping) {
    // A fixed end time keeps the short waits from adding up to more than the delay: 120 ms becomes
    // waits of about 50, 50 and 20 ms. A zero delay returns true at once unless something is
    // stopping.
    const auto until = std::chrono::steady_clock::now() + delay;
    std::unique_lock guard(lock);
    while (true) {
      if (stopping || listenerStopping.load()) return false;
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return true;
      // A stopping listener does not notify: look again every 50 ms.
      wake.wait_until(guard, std::min(until, now + std::chrono::milliseconds(50)));
    }
  }

  // Returns a copy, so a request keeps the override it started with even when the test changes or
  // clears it during the delay.
  std::optional<EndpointOverride> overrideFor(BridgeSide side, const std::string& path) const {
    std::lock_guard guard(lock);
    auto found = overrides.find({side, path});
    if (found == overrides.end()) return std::nullopt;
    return found->second;
  }

  // One draw in [0, 1) is split into ranges. With slowRate 0.1 and rate 0.3, a value below 0.1
  // gives a slow fault, 0.1 up to 0.4 a quick one, and the rest none. Without configured faults
  // nothing is drawn or counted.
  Fault drawFault() {
    std::lock_guard guard(lock);
    if (!options.faults) return Fault::None;
    const double r = std::uniform_real_distribution<double>(0.0, 1.0)(faultRandom);
    Fault fault = Fault::None;
    if (r < options.faults->slowRate) {
      // The lowest bit of a fresh draw picks between the two slow faults with equal chance.
      fault = (faultRandom() & 1U) != 0 ? Fault::Hang : Fault::Drip;
    } else if (r < options.faults->slowRate + options.faults->rate) {
      static constexpr std::array kQuick{Fault::ResetMidBody, Fault::Garbage, Fault::HugeBody,
                                         Fault::WrongLength};
      fault = kQuick[faultRandom() % kQuick.size()];
    }
    ++faultsGiven[static_cast<std::size_t>(fault)];
    return fault;
  }

  // The misbehaviour in place of the answer; false for Fault::None.
  bool misbehave(Fault fault, httplib::Response& res, const std::atomic<bool>& listenerStopping) {
    // Content providers run after this method has returned, so they carry a pointer to the flag,
    // which the server's handler owns, and not a reference to a local name.
    const std::atomic<bool>* stopFlag = &listenerStopping;
    switch (fault) {
      case Fault::None:
        return false;
      // The 503 goes out once the time is over or the listener stops, whichever is first; a client
      // with a shorter timeout has left by then.
      case Fault::Hang:
        (void)delayFor(options.faults->hangFor, listenerStopping);
        send(res, errorAnswer(503, "Too late."));
        return true;
      case Fault::Drip:
        // Sends one space about once a second and never finishes the body. JSON allows leading
        // whitespace, so a client sees progress but no syntax error. The second is slept in 20
        // steps of 50 ms so that a stop is noticed quickly.
        res.set_chunked_content_provider(kJsonType, [stopFlag](size_t, httplib::DataSink& sink) {
          for (int i = 0; i < 20; ++i) {
            if (stopFlag->load()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
          return sink.write(" ", 1);
        });
        return true;
      case Fault::ResetMidBody:
        // Announces 4096 bytes but writes only 98 (18 of JSON and 80 'x'); returning false then
        // makes httplib give up the connection in the middle of the body.
        res.set_content_provider(4096, kJsonType, [](size_t, size_t, httplib::DataSink& sink) {
          const std::string start = "{\"ok\":true,\"cut\":\"" + std::string(80, 'x');
          (void)sink.write(start.data(), start.size());
          return false;
        });
        return true;
      case Fault::Garbage: {
        std::string bytes(256, '\0');
        {
          std::lock_guard guard(lock);
          // These 256 draws come from the engine that also picks the faults, so a Garbage answer
          // shifts the faults after it. A run repeats for the same seed only when its requests
          // come in the same order.
          for (auto& byte : bytes) byte = static_cast<char>(faultRandom() & 0xffU);
        }
        send(res, Answer{200, bytes, kJsonType});
        return true;
      }
      case Fault::HugeBody: {
        // Announces 64 MiB but keeps only one 64 KiB chunk in memory, sent 1024 times. The
        // provider shares ownership of it because it outlives this call.
        auto chunk = std::make_shared<std::string>(filler(64 * 1024));
        res.set_content_provider(std::size_t{64} * 1024 * 1024, kJsonType,
                                 [chunk, stopFlag](size_t, size_t length, httplib::DataSink& sink) {
                                   if (stopFlag->load()) return false;
                                   return sink.write(chunk->data(),
                                                     std::min(length, chunk->size()));
                                 });
        return true;
      }
      case Fault::WrongLength:
        // The body is 42 bytes under an announced length of 10, so a client that trusts the length
        // reads cut-off JSON and finds stray bytes behind it.
        res.set_content_provider(10, kJsonType, [](size_t, size_t, httplib::DataSink& sink) {
          const std::string body = R"({"ok":true,"note":"longer than announced"})";
          return sink.write(body.data(), body.size());
        });
        return true;
    }
    return false;
  }

  // The order matters: recording comes before the credential check, so refused requests show up in
  // requests() too, and faults come after it, so a refused request uses up no random draw.
  void handle(BridgeSide side, const httplib::Request& req, httplib::Response& res,
              const std::atomic<bool>& listenerStopping) {
    RecordedRequest record;
    record.side = side;
    record.method = req.method;
    record.target = req.target;
    record.path = req.path;
    for (const auto& [name, value] : req.headers) {
      // httplib adds these itself; they were not sent by the client.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
          name == "LOCAL_PORT") {
        continue;
      }
      record.headers.emplace(name, value);
    }
    record.body = req.body;
    std::function<void(const RecordedRequest&)> watch;
    {
      std::lock_guard guard(lock);
      received.push_back(record);
      // Copied so that it can be called without `lock`; an observer may then call requests() or
      // setOverride() itself. It runs before the overrides are looked up, so one it sets already
      // applies to this request.
      watch = observer;
    }
    if (watch) watch(record);

    const char* credentialHeader =
        side == BridgeSide::Public ? "X-KUV-Bootstrap" : "X-KUV-Native-Bridge";
    // Read without `lock` because both secrets are fixed once start() has returned.
    const std::string& expected =
        side == BridgeSide::Public ? options.capability : options.bridgeToken;
    const auto given = record.header(credentialHeader);
    if (!given.has_value()) {
      return send(res, errorAnswer(401, "Missing bridge credential."));
    }
    if (*given != expected) {
      return send(res, errorAnswer(403, "Invalid bridge credential."));
    }
    // A drawn fault wins over an override for the same path, and the normal answer with its side
    // effects is then skipped.
    if (misbehave(drawFault(), res, listenerStopping)) return;

    std::string path = req.path;
    std::string method = req.method;
    std::string body = req.body;
    auto override = overrideFor(side, path);

    // An override on the wrapper endpoint itself takes precedence: the wrapper is then not opened
    // and its token not checked.
    if (side == BridgeSide::Public && path == "/v1/legacy-api" && !override.has_value()) {
      const json wrapper = kuv::platform::jsonObject(body);
      if (!wrapper.contains("sessionToken")) {
        return send(res, errorAnswer(401, "Missing session token."));
      }
      const auto& token = wrapper["sessionToken"];
      bool known = false;
      // get<std::string>() throws on any other JSON type, so a token that is a number or null is
      // refused as unknown instead.
      if (token.is_string()) {
        std::lock_guard guard(lock);
        known = sessionTokens.count(token.get<std::string>()) > 0;
      }
      if (!known) return send(res, errorAnswer(403, "Invalid session token."));
      for (const char* key : {"path", "method", "bodyJSON"}) {
        // `wrapper` is const, and operator[] on a const object requires the key to exist, so
        // contains() has to come first.
        if (!wrapper.contains(key) || !wrapper[key].is_string()) {
          return send(res, errorAnswer(400, "Invalid legacy request."));
        }
      }
      path = wrapper["path"].get<std::string>();
      // The inner path may come without its slash: "status" becomes "/status", and an empty path
      // becomes "/".
      if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
      method = wrapper["method"].get<std::string>();
      body = wrapper["bodyJSON"].get<std::string>();
      // Looked up as a private path, so an override for "/status" on the private side applies both
      // to direct requests and to those relayed through the public side.
      override = overrideFor(BridgeSide::Private, path);
      return answer(res, override, listenerStopping, [&] { return relayed(path, method, body); });
    }

    if (side == BridgeSide::Public) {
      return answer(res, override, listenerStopping,
                    [&] { return publicAnswer(path, method, body); });
    }
    return answer(res, override, listenerStopping, [&] { return relayed(path, method, body); });
  }

  // `normal` is a callable so that it runs only when its answer is needed, and after the delay. A
  // dropped or endless answer to /v1/hello thus issues no session token.
  template <typename Normal>
  void answer(httplib::Response& res, const std::optional<EndpointOverride>& override,
              const std::atomic<bool>& listenerStopping, Normal normal) {
    if (!override.has_value()) return send(res, normal());
    if (!delayFor(override->delay, listenerStopping)) {
      return send(res, errorAnswer(503, "Bridge stopping."));
    }
    const std::atomic<bool>* stopFlag = &listenerStopping;
    switch (override->kind) {
      case EndpointOverride::Kind::Drop:
        res.status = override->status.value_or(200);
        // Announces 1024 bytes and fails before the first one, so the client gets the headers and
        // then a closed connection.
        res.set_content_provider(1024, kJsonType,
                                 [](size_t, size_t, httplib::DataSink&) { return false; });
        return;
      case EndpointOverride::Kind::HugeBody: {
        res.status = override->status.value_or(200);
        auto chunk = std::make_shared<std::string>(filler(64 * 1024));
        // A negative count would turn into an enormous size_t, so it is raised to 0 first.
        const auto total = static_cast<size_t>(std::max<std::int64_t>(0, override->hugeBytes));
        res.set_content_provider(
            total, override->contentType.value_or(kJsonType),
            [chunk, stopFlag](size_t offset, size_t length, httplib::DataSink& sink) {
              (void)offset;
              if (stopFlag->load()) return false;
              return sink.write(chunk->data(), std::min(length, chunk->size()));
            });
        return;
      }
      case EndpointOverride::Kind::EndlessChunked: {
        res.status = override->status.value_or(200);
        auto chunk = std::make_shared<std::string>(filler(16 * 1024));
        // Chunked encoding announces no length, so the client cannot refuse the body up front and
        // must limit what it reads. The stream ends when the client leaves or the listener stops.
        res.set_chunked_content_provider(override->contentType.value_or(kJsonType),
                                         [chunk, stopFlag](size_t, httplib::DataSink& sink) {
                                           if (stopFlag->load()) return false;
                                           return sink.write(chunk->data(), chunk->size());
                                         });
        return;
      }
      case EndpointOverride::Kind::Answer:
        break;
    }
    Answer result = normal();
    if (override->status) result.status = *override->status;
    if (override->body) result.body = *override->body;
    if (override->contentType) result.contentType = *override->contentType;
    // Comes last so that it also pads a body set by the override; a body that is not a JSON object
    // keeps its length.
    if (override->answerBytes) result.body = padded(result.body, *override->answerBytes);
    send(res, result);
  }

  static void send(httplib::Response& res, const Answer& result) {
    res.status = result.status;
    res.set_content(result.body, result.contentType);
  }

  Answer publicAnswer(const std::string& path, const std::string& method, const std::string& body) {
    const bool get = method == "GET";
    const bool post = method == "POST";
    if (path == "/v1/hello") {
      if (!get) return errorAnswer(405, "Use GET.");
      // Held for the whole reply, since the setters may change these options and the new token
      // goes into the shared set.
      std::lock_guard guard(lock);
      json reply{{"ok", true},
                 {"protocolVersion", options.protocolVersion},
                 {"appVersion", options.appVersion}};
      if (options.helloSessionToken) {
        std::string token = randomHex(16);
        sessionTokens.insert(token);
        reply["sessionToken"] = token;
      }
      return jsonAnswer(200, reply);
    }
    if (path == "/v1/prepared-job" || path == "/v1/resolve-media") {
      if (!post) return errorAnswer(405, "Use POST.");
      const auto job = kuv::platform::jsonValue(body);
      // Only the outer shape is checked: any JSON object is accepted, whatever its members are.
      if (!job || !job->is_object()) return errorAnswer(400, "Invalid prepared job.");
      if (path == "/v1/prepared-job") {
        return jsonAnswer(200, json{{"ok", true}, {"accepted", true}, {"jobId", randomHex(8)}});
      }
      return jsonAnswer(
          200, json{{"ok", true},
                    {"resolved", true},
                    {"formats", json::array({json{{"id", "best"}, {"label", "Best available"}}})}});
    }
    if (path == "/v1/restart-browser-bridge") {
      if (!post) return errorAnswer(405, "Use POST.");
      // The answer does not wait for the private side, so a client has to keep trying until its
      // listener is up.
      schedulePrivateStart();
      return jsonAnswer(200, json{{"ok", true}});
    }
    // handle deals with this path itself unless it is overridden, so this is the base that such an
    // override changes; one that sets no status keeps the 405.
    if (path == "/v1/legacy-api") return errorAnswer(405, "Use POST.");
    return errorAnswer(404, "Unknown bridge endpoint.");
  }

  // Serves both direct private requests and unwrapped legacy ones. A successful reply names the
  // path, the method and the body length it was given, so a test can check that the wrapping lost
  // nothing.
  Answer relayed(const std::string& path, const std::string& method, const std::string& body) {
    if (method != "GET" && method != "POST") return errorAnswer(405, "Use GET or POST.");
    json reply{{"ok", true}};
    if (path == "/status") {
      std::lock_guard guard(lock);
      reply["protocolVersion"] = options.protocolVersion;
      if (options.statusNativePort) reply["nativePort"] = *options.statusNativePort;
    } else if (path == "/downloads") {
      if (method == "GET") {
        // Nothing is stored: the list stays empty even after a POST has answered with a new id.
        reply["downloads"] = json::array();
      } else {
        reply["queued"] = true;
        reply["id"] = randomHex(8);
      }
    } else if (path == "/media-formats") {
      reply["formats"] = json::array({json{{"id", "best"}, {"label", "Best available"}}});
    } else if (path == "/browser-transfer-state") {
      reply["transfers"] = json::array();
    } else if (path == "/browser-context" || path == "/media-refresh-result") {
      reply["received"] = true;
    } else if (path == "/media-refresh-requests") {
      reply["requests"] = json::array();
    } else if (path == "/cloud-transfer-check") {
      reply["available"] = false;
    } else {
      return errorAnswer(404, "Unknown bridge path.");
    }
    reply["relayedPath"] = path;
    reply["relayedMethod"] = method;
    reply["relayedBodyBytes"] = body.size();
    return jsonAnswer(200, reply);
  }
};

BridgeSim::BridgeSim(std::unique_ptr<State> state) : state_(std::move(state)) {}

BridgeSim::~BridgeSim() {
  state_->shutdown();
}

std::unique_ptr<BridgeSim> BridgeSim::start(BridgeSimOptions options) {
  // An empty secret means "make one up": 32 bytes give 64 hex digits here, and 24 give 48 below.
  // The caller reads them back through capability() and bridgeToken().
  if (options.capability.empty()) options.capability = randomHex(32);
  if (options.bridgeToken.empty()) options.bridgeToken = randomHex(24);
  auto state = std::make_unique<State>();
  state->options = std::move(options);
  if (state->options.faults) state->faultRandom.seed(state->options.faults->seed);
  {
    std::lock_guard guard(state->listenersLock);
    if (!state->startListener(state->publicListener, BridgeSide::Public,
                              state->options.publicPort)) {
      return nullptr;
    }
    if (state->options.startPrivate &&
        !state->startListener(state->privateListener, BridgeSide::Private,
                              state->options.privatePort)) {
      // Leaving this block releases `listenersLock` before `state` is destroyed, and ~State then
      // takes it again to stop the public listener that already runs.
      return nullptr;
    }
  }
  return std::unique_ptr<BridgeSim>(new BridgeSim(std::move(state)));
}

const std::string& BridgeSim::capability() const {
  return state_->options.capability;
}
const std::string& BridgeSim::bridgeToken() const {
  return state_->options.bridgeToken;
}

// Replaces an earlier override for the same side and path. A request that has already looked up
// its override is not affected.
void BridgeSim::setOverride(BridgeSide side, const std::string& path, EndpointOverride override) {
  std::lock_guard guard(state_->lock);
  state_->overrides[{side, path}] = std::move(override);
}

void BridgeSim::clearOverrides() {
  std::lock_guard guard(state_->lock);
  state_->overrides.clear();
}

void BridgeSim::setAppVersion(const std::string& version) {
  std::lock_guard guard(state_->lock);
  state_->options.appVersion = version;
}

// Applies from the next hello on; tokens already given out keep working.
void BridgeSim::setHelloSessionToken(bool give) {
  std::lock_guard guard(state_->lock);
  state_->options.helloSessionToken = give;
}

void BridgeSim::setStatusNativePort(std::optional<int> port) {
  std::lock_guard guard(state_->lock);
  state_->options.statusNativePort = port;
}

void BridgeSim::setPrivateDelay(std::chrono::milliseconds delay) {
  std::lock_guard guard(state_->lock);
  state_->options.privateDelay = delay;
}

// Starts at once, ignoring the private delay, and returns true if the listener is already up. A
// start still pending then finds it running and leaves it alone.
bool BridgeSim::startPrivateBridge() {
  std::lock_guard guard(state_->listenersLock);
  return state_->startListener(state_->privateListener, BridgeSide::Private,
                               state_->options.privatePort);
}

// Waits for running handlers to end. A scheduled start is not cancelled and can bring the listener
// back later.
void BridgeSim::stopPrivateBridge() {
  std::lock_guard guard(state_->listenersLock);
  state_->privateListener.stop();
}

bool BridgeSim::privateBridgeRunning() const {
  std::lock_guard guard(state_->listenersLock);
  return state_->privateListener.running();
}

// A copy, in the order in which the requests were recorded, so it stays valid while new ones
// arrive.
std::vector<RecordedRequest> BridgeSim::requests() const {
  std::lock_guard guard(state_->lock);
  return state_->received;
}

std::array<std::size_t, kFaultKinds> BridgeSim::faultCounts() const {
  std::lock_guard guard(state_->lock);
  return state_->faultsGiven;
}

const char* faultName(Fault fault) {
  switch (fault) {
    case Fault::None:
      return "none";
    case Fault::Hang:
      return "hang";
    case Fault::Drip:
      return "drip";
    case Fault::ResetMidBody:
      return "reset-mid-body";
    case Fault::Garbage:
      return "garbage";
    case Fault::HugeBody:
      return "huge-body";
    case Fault::WrongLength:
      return "wrong-length";
  }
  // Reached only by a value outside the enum, such as one cast from an integer.
  return "?";
}

// Compares the path as it was sent: a relayed request counts under "/v1/legacy-api" on the public
// side, not under its inner path.
std::size_t BridgeSim::countRequests(BridgeSide side, const std::string& path) const {
  std::lock_guard guard(state_->lock);
  return static_cast<std::size_t>(
      std::count_if(state_->received.begin(), state_->received.end(),
                    [&](const RecordedRequest& r) { return r.side == side && r.path == path; }));
}

void BridgeSim::clearRequests() {
  std::lock_guard guard(state_->lock);
  state_->received.clear();
}

// Replaces the previous observer; an empty function turns watching off. It runs on handler
// threads, possibly several at once, and must not stop the listener it is called from, since that
// would wait for its own thread.
void BridgeSim::onRequest(std::function<void(const RecordedRequest&)> observer) {
  std::lock_guard guard(state_->lock);
  state_->observer = std::move(observer);
}

}  // namespace kuv::tools
