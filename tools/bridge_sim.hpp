#pragma once

// A stand-in for the desktop application's loopback bridge service: the
// public service (default 127.0.0.1:18766) and the private bridge (default
// 127.0.0.1:18767) with their endpoints, credentials and reply keys. Tests
// embed it, program its answers per case and look at what it received;
// kuv-bridge-sim runs it as a program.
//
// Credentials: every public request needs "X-KUV-Bootstrap" equal to the
// capability, every private request "X-KUV-Native-Bridge" equal to the bridge
// token, and "v1/legacy-api" a "sessionToken" that an earlier "v1/hello" gave
// out. A missing credential is answered 401, a wrong one 403, both with a JSON
// error.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kuv::tools {

enum class BridgeSide { Public, Private };

struct RecordedRequest {
  BridgeSide side = BridgeSide::Public;
  std::string method;
  std::string target;  // as sent on the request line (still percent-encoded)
  std::string path;    // decoded path, without the query
  std::multimap<std::string, std::string> headers;  // names as sent
  std::string body;

  [[nodiscard]] std::optional<std::string> header(const std::string& name) const;
};

// How one endpoint misbehaves. Unset members keep the normal answer.
struct EndpointOverride {
  enum class Kind {
    Answer,          // normal answer, with status/body/content type replaced as given
    Drop,            // promises a body, then closes the connection without it
    HugeBody,        // a body of `hugeBytes` bytes of JSON-ish filler
    EndlessChunked,  // a chunked body that never ends (until the client leaves)
  };
  Kind kind = Kind::Answer;
  std::optional<int> status;
  std::optional<std::string> body;
  std::optional<std::string> contentType;
  std::chrono::milliseconds delay{0};
  std::int64_t hugeBytes = std::int64_t{100} * 1024 * 1024;
  // Answer only: a JSON object answer gains a "padding" string that makes its
  // body exactly this many bytes (an answer already that long stays as it
  // is). Unlike HugeBody, the result is still the endpoint's own valid JSON,
  // so a client relays it instead of failing on it.
  std::optional<std::size_t> answerBytes;
};

// Misbehaviour at random, for soaks: each request, after its credential is
// checked, gets one of these instead of its answer, drawn from a generator
// seeded with `seed` so that a run can be repeated.
enum class Fault {
  None,          // the normal answer
  Hang,          // no answer for `hangFor`
  Drip,          // a chunked body of one byte a second, until the client leaves
  ResetMidBody,  // 100 of 4096 announced bytes, then the connection closes
  Garbage,       // 200 with random bytes as its JSON body
  HugeBody,      // 64 MiB of filler
  WrongLength,   // a body longer than its Content-Length says
};
inline constexpr std::size_t kFaultKinds = 7;
[[nodiscard]] const char* faultName(Fault fault);

struct FaultMode {
  std::uint64_t seed = 1;
  double rate = 0.3;       // share of requests that get a quick fault
  double slowRate = 0.01;  // share that hang or drip (each costs the client its time-out)
  std::chrono::milliseconds hangFor{20000};
};

struct BridgeSimOptions {
  std::string host = "127.0.0.1";
  int publicPort = 18766;
  int privatePort = 18767;
  std::string capability;   // 64 lowercase hex; random when empty
  std::string bridgeToken;  // random when empty
  bool startPrivate = true;
  // How long after "v1/restart-browser-bridge" the private bridge comes up.
  std::chrono::milliseconds privateDelay{0};
  std::string appVersion = "2.1";
  std::string protocolVersion = "kuv-prepared-job-v1";
  bool helloSessionToken = true;                // false: hello answers without "sessionToken"
  std::optional<int> statusNativePort = 18767;  // absent: "nativePort" left out
  std::optional<FaultMode> faults;              // absent: every request answered as asked
};

class BridgeSim {
 public:
  // Binds the public service (and the private bridge unless told not to);
  // nullptr when a port cannot be bound.
  [[nodiscard]] static std::unique_ptr<BridgeSim> start(BridgeSimOptions options = {});
  // Stops both services and waits until their ports are closed.
  ~BridgeSim();
  BridgeSim(const BridgeSim&) = delete;
  BridgeSim& operator=(const BridgeSim&) = delete;

  [[nodiscard]] const std::string& capability() const;
  [[nodiscard]] const std::string& bridgeToken() const;

  // Overrides by side and decoded path ("/v1/hello", "/status", "/downloads").
  // An override of a relayed path on the private side also applies when the
  // call comes wrapped in "v1/legacy-api".
  void setOverride(BridgeSide side, const std::string& path, EndpointOverride override);
  void clearOverrides();

  void setAppVersion(const std::string& version);
  void setHelloSessionToken(bool give);
  void setStatusNativePort(std::optional<int> port);
  void setPrivateDelay(std::chrono::milliseconds delay);

  // Private bridge on its own: up, down (its port refuses connections).
  [[nodiscard]] bool startPrivateBridge();
  void stopPrivateBridge();
  [[nodiscard]] bool privateBridgeRunning() const;

  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  // How many requests got each fault, indexed by Fault.
  [[nodiscard]] std::array<std::size_t, kFaultKinds> faultCounts() const;
  [[nodiscard]] std::size_t countRequests(BridgeSide side, const std::string& path) const;
  void clearRequests();
  // Called with each request as it arrives (on a server thread), e.g. to log.
  void onRequest(std::function<void(const RecordedRequest&)> observer);

 private:
  struct State;
  explicit BridgeSim(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// n random bytes from the kernel as 2n lowercase hexadecimal characters.
[[nodiscard]] std::string randomHex(std::size_t bytes);

}  // namespace kuv::tools
