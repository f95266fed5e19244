// "wake", "bridge-session" and "legacy-api" through kuv-extension-host
// against the bridge stand-in on 127.0.0.1:18766.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "safari-extension/bridge_requests.hpp"
#include "safari-extension/tests/extension_harness.hpp"
#include "tools/bridge_sim.hpp"

namespace {

using kuv::tools::BridgeSide;
using kuv::tools::BridgeSim;
using kuv::tools::EndpointOverride;
using nlohmann::json;

// 64 lowercase hexadecimal digits; the unusable capabilities further down each break this form in
// one way.
constexpr const char* kCapability =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Replies are compared as whole objects, so a member too many fails a test just as a missing one
// does.
const json kWakeOk = {{"ok", true},
                      {"helperVersion", "2.0"},
                      {"protocolVersion", "kuv-prepared-job-v1"},
                      {"nativeFallback", true},
                      {"safariBridge", true}};

// The reply when no handshake succeeded. Only the error text tells the causes apart: no usable
// capability, no service, or a wrong answer.
json notRunning(const std::string& error) {
  return {{"ok", false},
          {"notRunning", true},
          {"helperVersion", "2.0"},
          {"protocolVersion", "kuv-prepared-job-v1"},
          {"error", error}};
}

// "bridge-session" fails with the same record as "wake" plus one member, so the tests derive it
// instead of spelling it out twice.
json sessionNotRunning(const std::string& error) {
  json reply = notRunning(error);
  reply["nativeFallback"] = true;
  return reply;
}

// A relay request refused for its own content: it lacks "notRunning" and "protocolVersion", since
// it says nothing about the state of the bridge.
json bridgeFailure(const std::string& error) {
  return {{"ok", false}, {"helperVersion", "2.0"}, {"error", error}};
}

// A null argument leaves its member out, so legacy(nullptr) sends no path at all while legacy("")
// sends an empty one. The parameters are JSON values so that a wrong type, such as the path 42,
// can be sent too.
json legacy(const json& path, const json& method = nullptr, const json& body = nullptr) {
  json message = {{"action", "legacy-api"}};
  if (!path.is_null()) message["path"] = path;
  if (!method.is_null()) message["method"] = method;
  if (!body.is_null()) message["bodyJSON"] = body;
  return message;
}

class BridgeRequests : public kuv::test::ExtensionSandbox {
 protected:
  void SetUp() override {
    ExtensionSandbox::SetUp();
    writeCapability(std::string(kCapability) + "\n");
    kuv::tools::BridgeSimOptions options;
    options.capability = kCapability;
    options.startPrivate = false;
    sim_ = BridgeSim::start(options);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use sim_ without
    // a check.
    ASSERT_TRUE(sim_);
  }

  // The relayed calls that reached the service, as the wrapper said them.
  std::vector<json> relayBodies() const {
    std::vector<json> out;
    // Handshakes are recorded in the same list and are skipped here. A relayed body that is not
    // JSON makes the parse throw, which fails the test.
    for (const auto& request : sim_->requests()) {
      if (request.path == "/v1/legacy-api") out.push_back(json::parse(request.body));
    }
    return out;
  }

  std::unique_ptr<BridgeSim> sim_;
};

// Even with a healthy service "bridge-session" answers "ok" false, pointing the script to the
// native bridge, but it still makes its own handshake: two messages, two requests.
TEST_F(BridgeRequests, WakeAndSessionAgainstAHealthyService) {
  auto host = startHost();
  EXPECT_EQ(exchange(*host, {{"action", "wake"}}), kWakeOk);
  EXPECT_EQ(exchange(*host, {{"action", "bridge-session"}}),
            json({{"ok", false},
                  {"directBridgeUnavailable", true},
                  {"nativeFallback", true},
                  {"helperVersion", "2.0"},
                  {"protocolVersion", "kuv-prepared-job-v1"},
                  {"error", "Safari uses the embedded native KUV bridge."}}));
  const auto requests = sim_->requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/v1/hello");
    EXPECT_EQ(request.header("X-KUV-Bootstrap"), std::optional<std::string>(kCapability));
    EXPECT_EQ(request.header("User-Agent"), std::optional<std::string>("KUV-SafariBridge/2.0"));
    // A GET without a body must not announce a content type; the relay's POST, tested below, must.
    EXPECT_EQ(request.header("Content-Type"), std::nullopt);
  }
  expectCleanEnd(*host);
}

TEST_F(BridgeRequests, AnUnusableCapabilitySendsNothing) {
  // One character short, one too long, uppercase digits, a "g" at the end, a space inside. The
  // last three are 64 characters long, so a check of the length alone would let them through.
  const std::vector<std::string> capabilities = {
      std::string(kCapability).substr(0, 63),
      std::string(kCapability) + "0",
      "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef",
      "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdeg",
      "0123456789abcdef 0123456789abcdef0123456789abcdef0123456789abcde",
  };
  const std::string unavailable = "KUV native bridge bootstrap unavailable.";
  for (const auto& capability : capabilities) {
    writeCapability(capability);
    // A new host for each capability, so the result does not depend on when a host reads the file.
    auto host = startHost();
    EXPECT_EQ(exchange(*host, {{"action", "wake"}}), notRunning(unavailable)) << capability;
    EXPECT_EQ(exchange(*host, {{"action", "bridge-session"}}), sessionNotRunning(unavailable));
    EXPECT_EQ(exchange(*host, legacy("downloads")), notRunning(unavailable));
    expectCleanEnd(*host);
  }
  // A file that is not there gives the same error as one with unusable content.
  std::filesystem::remove(bundleDir() / "kuv-bootstrap-capability.txt");
  auto host = startHost();
  EXPECT_EQ(exchange(*host, {{"action", "wake"}}), notRunning(unavailable));
  expectCleanEnd(*host);
  // Checked once for all the rounds above: not even a handshake went out, so a malformed
  // capability never reached the port.
  EXPECT_TRUE(sim_->requests().empty());
}

TEST_F(BridgeRequests, HandshakeFailures) {
  struct Case {
    const char* name;
    EndpointOverride hello;
    std::string error;
  };
  const auto answer = [](int status, std::string body) {
    EndpointOverride o;
    o.status = status;
    o.body = std::move(body);
    return o;
  };
  const std::string failed = "KUV browser bridge handshake failed.";
  const std::string down = "KUV is not running or its browser bridge is unavailable.";
  // The expected text depends on how far the answer gets. A 503 counts as not running although its
  // body says "ok", and so does an empty 200; a 200 with content that fails a check is a failed
  // handshake. "ok" must be a real boolean, and the token must not be empty.
  const std::vector<Case> cases = {
      {"503", answer(503, R"({"ok":true})"), down},
      {"200 with an empty body", answer(200, ""), down},
      {"wrong protocol",
       answer(200, R"({"ok":true,"protocolVersion":"kuv-prepared-job-v2","sessionToken":"t"})"),
       failed},
      {"ok as text",
       answer(200, R"({"ok":"true","protocolVersion":"kuv-prepared-job-v1","sessionToken":"t"})"),
       failed},
      {"empty token",
       answer(200, R"({"ok":true,"protocolVersion":"kuv-prepared-job-v1","sessionToken":""})"),
       failed},
      {"not JSON", answer(200, "<html>hello</html>"), failed},
      {"a list", answer(200, "[1,2]"), failed},
  };
  // One host serves all the cases, so a failed handshake must not stop it from handling the next
  // message.
  auto host = startHost();
  for (const auto& c : cases) {
    sim_->setOverride(BridgeSide::Public, "/v1/hello", c.hello);
    EXPECT_EQ(exchange(*host, {{"action", "wake"}}), notRunning(c.error)) << c.name;
    EXPECT_EQ(exchange(*host, {{"action", "bridge-session"}}), sessionNotRunning(c.error))
        << c.name;
    EXPECT_EQ(exchange(*host, legacy("downloads")), notRunning(c.error)) << c.name;
  }
  // No relay call may follow a failed handshake, whatever the reason for the failure.
  EXPECT_TRUE(relayBodies().empty());
  // No service at all on the port.
  sim_.reset();
  // A refused connection reads the same as the 503 above, for the same running host.
  EXPECT_EQ(exchange(*host, {{"action", "wake"}}), notRunning(down));
  EXPECT_EQ(exchange(*host, legacy("downloads")), notRunning(down));
  expectCleanEnd(*host);
}

// Shows how the host rewrites a call: a missing leading slash is added but an existing one is not
// doubled or reduced ("downloads" becomes "/downloads", "//status" stays), the method is put in
// capitals and defaults to GET, and a query or fragment stays in the path.
TEST_F(BridgeRequests, TheRelayCarriesAFreshTokenPathMethodAndBody) {
  auto host = startHost();
  struct Case {
    json message;
    std::string path;
    std::string method;
    std::string body;
  };
  const std::vector<Case> cases = {
      {legacy("downloads"), "/downloads", "GET", ""},
      {legacy("/downloads", "post", R"({"url":"https://example.invalid/a"})"), "/downloads", "POST",
       R"({"url":"https://example.invalid/a"})"},
      {legacy("media-formats", "Get"), "/media-formats", "GET", ""},
      {legacy("//status"), "//status", "GET", ""},
      {legacy("browser-context?x=1#y", "POST", "{}"), "/browser-context?x=1#y", "POST", "{}"},
  };
  for (const auto& c : cases) {
    // Clearing first lets each round count exactly its own two requests.
    sim_->clearRequests();
    const json reply = exchange(*host, c.message);
    const auto bodies = relayBodies();
    ASSERT_EQ(bodies.size(), 1u) << c.message;
    EXPECT_EQ(bodies[0]["path"], c.path);
    EXPECT_EQ(bodies[0]["method"], c.method);
    EXPECT_EQ(bodies[0]["bodyJSON"], c.body);
    // The three members above and the session token, nothing else.
    EXPECT_EQ(bodies[0].size(), 4u);
    const auto requests = sim_->requests();
    ASSERT_EQ(requests.size(), 2u);  // a handshake before each relay
    EXPECT_EQ(requests[0].target, "/v1/hello");
    EXPECT_EQ(requests[1].target, "/v1/legacy-api");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].header("Content-Type"), std::optional<std::string>("application/json"));
    // What the service answers differs from path to path, so only the members that the host itself
    // adds are checked.
    EXPECT_EQ(reply["helperVersion"], "2.0") << reply;
    EXPECT_EQ(reply["safariBridge"], true) << reply;
    EXPECT_TRUE(reply["httpStatus"].is_number_integer()) << reply;
  }
  // Each relay had a token of its own handshake.
  sim_->clearRequests();
  (void)exchange(*host, legacy("downloads"));
  (void)exchange(*host, legacy("downloads"));
  const auto bodies = relayBodies();
  ASSERT_EQ(bodies.size(), 2u);
  // Different tokens show that the host took each one from a new handshake instead of keeping the
  // first.
  EXPECT_NE(bodies[0]["sessionToken"], bodies[1]["sessionToken"]);
  expectCleanEnd(*host);
}

TEST_F(BridgeRequests, RelayAnswersAreHandedOnWithStatus) {
  auto host = startHost();
  // The override sits on the relayed endpoint, not on "/v1/legacy-api", so the handshake and the
  // relay wrapper work as usual and only the inner answer changes.
  const auto relayOverride = [&](int status, std::string body) {
    EndpointOverride o;
    o.status = status;
    o.body = std::move(body);
    sim_->setOverride(BridgeSide::Private, "/downloads", o);
  };
  // The answer has no "ok" of its own, so the host derives false from the 404 and keeps the
  // service's error text.
  relayOverride(404, R"({"error":"No such download."})");
  EXPECT_EQ(exchange(*host, legacy("downloads")), json({{"error", "No such download."},
                                                        {"helperVersion", "2.0"},
                                                        {"httpStatus", 404},
                                                        {"safariBridge", true},
                                                        {"ok", false}}));
  // The service's "ok" stands even against status 200, while its "helperVersion" and "httpStatus"
  // are replaced by the host's. 5000000000 is beyond 32 bits and must come through unchanged.
  relayOverride(200, R"({"ok":false,"helperVersion":"9","httpStatus":"x","n":5000000000})");
  EXPECT_EQ(exchange(*host, legacy("downloads")), json({{"ok", false},
                                                        {"helperVersion", "2.0"},
                                                        {"httpStatus", 200},
                                                        {"safariBridge", true},
                                                        {"n", 5000000000}}));
  // A list has no members to merge, so the reply holds only the host's own, with "ok" taken from
  // the status; the text that is not JSON below gets the same treatment with 500.
  relayOverride(200, "[1,2,3]");
  EXPECT_EQ(
      exchange(*host, legacy("downloads")),
      json({{"ok", true}, {"helperVersion", "2.0"}, {"httpStatus", 200}, {"safariBridge", true}}));
  relayOverride(500, "not json");
  EXPECT_EQ(
      exchange(*host, legacy("downloads")),
      json({{"ok", false}, {"helperVersion", "2.0"}, {"httpStatus", 500}, {"safariBridge", true}}));
  EndpointOverride dropped;
  dropped.kind = EndpointOverride::Kind::Drop;
  sim_->setOverride(BridgeSide::Private, "/downloads", dropped);
  // A connection lost during the relay is a failure with some error text; the wording is left
  // open.
  const json lost = exchange(*host, legacy("downloads"));
  EXPECT_EQ(lost["ok"], false);
  EXPECT_EQ(lost["helperVersion"], "2.0");
  EXPECT_TRUE(lost["error"].is_string());
  EndpointOverride huge;
  huge.kind = EndpointOverride::Kind::HugeBody;
  sim_->setOverride(BridgeSide::Private, "/downloads", huge);
  const json tooLarge = exchange(*host, legacy("downloads"));
  EXPECT_EQ(tooLarge["ok"], false);
  EXPECT_EQ(tooLarge["helperVersion"], "2.0");
  EXPECT_TRUE(tooLarge["error"].is_string());
  expectCleanEnd(*host);
}

// A path that is missing, empty, a lone slash, not text or containing ".." is refused; "..." falls
// under the last as well. An empty method is refused too, although a missing one means GET.
TEST_F(BridgeRequests, BadRelayRequestsAreRefusedBeforeAnythingIsSent) {
  auto host = startHost();
  const json badPath = bridgeFailure("Invalid KUV bridge path.");
  const json badMethod = bridgeFailure("Invalid KUV bridge method.");
  const std::vector<std::pair<json, json>> cases = {
      {legacy(nullptr), badPath},
      {legacy(""), badPath},
      {legacy("/"), badPath},
      {legacy("a/../status"), badPath},
      {legacy("..."), badPath},
      {legacy(42), badPath},
      {legacy("downloads", "PUT"), badMethod},
      {legacy("downloads", "DELETE"), badMethod},
      {legacy("downloads", ""), badMethod},
  };
  for (const auto& [message, reply] : cases) {
    EXPECT_EQ(exchange(*host, message), reply) << message;
  }
  // The checks come before the handshake, so not even "/v1/hello" is asked.
  EXPECT_TRUE(sim_->requests().empty());
  expectCleanEnd(*host);
}

// With the next test this brackets the handshake's time limit: an answer after 1.2 s must still
// count, and one due after 8 s must be given up before 7 s have passed.
TEST_F(BridgeRequests, ASlowHandshakeWithinItsTimeIsAccepted) {
  EndpointOverride slow;
  slow.delay = std::chrono::milliseconds(1200);
  sim_->setOverride(BridgeSide::Public, "/v1/hello", slow);
  auto host = startHost();
  EXPECT_EQ(exchange(*host, {{"action", "wake"}}), kWakeOk);
  expectCleanEnd(*host);
}

TEST_F(BridgeRequests, AHandshakeThatHangsEndsAtItsTimeOut) {
  EndpointOverride hang;
  hang.delay = std::chrono::milliseconds(8000);
  sim_->setOverride(BridgeSide::Public, "/v1/hello", hang);
  auto host = startHost();
  // A steady clock, so that a change of the system time cannot distort the measured wait.
  const auto started = std::chrono::steady_clock::now();
  const json reply = exchange(*host, {{"action", "wake"}});
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(reply["notRunning"], true) << reply;
  EXPECT_TRUE(reply["error"].is_string() && !reply["error"].get<std::string>().empty());
  // Well before the service would have answered.
  EXPECT_LT(waited, std::chrono::milliseconds(7000));
  expectCleanEnd(*host);
}

// The browser closes the input while a relayed call waits for a bridge that
// does not answer (the relay of "downloads" may wait three minutes): the call
// is cancelled and the host ends.
TEST_F(BridgeRequests, ClosedInputCancelsTheBridgeCallInFlight) {
  EndpointOverride hang;
  hang.delay = std::chrono::milliseconds(170000);
  sim_->setOverride(BridgeSide::Public, "/v1/legacy-api", hang);
  auto host = startHost();
  // Written directly instead of through exchange, which would wait for a reply that is not coming.
  ASSERT_TRUE(host->writeStdin(kuv::test::frame(legacy("downloads", "POST", "{}").dump())));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The input may be closed only once the relay has reached the service; closed earlier, the test
  // could pass without a call in flight. The deadline turns a relay that never arrives into a
  // failure with the host's error output instead of an endless loop.
  while (sim_->countRequests(BridgeSide::Public, "/v1/legacy-api") == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(sim_->countRequests(BridgeSide::Public, "/v1/legacy-api"), 1u) << host->stderrText();
  const auto closed = std::chrono::steady_clock::now();
  host->closeStdin();
  // Far less than the call's own time-out of 180 s.
  EXPECT_EQ(host->wait(std::chrono::seconds(30)), std::optional<int>(0));
  std::cout << "host ended "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count()
            << " s after its input closed\n";
  sim_->clearOverrides();
}

// The path must match exactly: "downloads/1" and "/downloads" get the general 12 s, not the 180 s
// of "downloads". The function therefore has to be given the path without its leading slash.
TEST(RelayTimeout, ByPath) {
  const std::vector<std::pair<std::string, double>> cases = {
      {"downloads", 180.0},  {"media-formats", 40.0}, {"download", 12.0},
      {"downloads/1", 12.0}, {"status", 12.0},        {"/downloads", 12.0},
  };
  for (const auto& [path, seconds] : cases) {
    // Exact comparison of doubles is fine here, since whole seconds of this size have exact
    // values.
    EXPECT_EQ(kuv::extension::relayTimeoutSeconds(path), seconds) << path;
  }
}

}  // namespace
