/*
 * Checks a simulated pair of loopback HTTP services, a public one on port 18766 and a private one
 * on port 18767, first in process through BridgeSim and then as the separate kuv-bridge-sim
 * program. The requests go through one helper, except in the test that must break off a reply
 * halfway. Credentials come from the running simulator or, for the program, from the files it
 * writes at startup. The ports are fixed, so tests must not run in parallel, and each simulator
 * has to be gone before the next one starts.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "support/sandbox.hpp"
#include "support/subprocess.hpp"
#include "tools/bridge_sim.hpp"

namespace kuv::tools {
namespace {

using nlohmann::json;

// A default-constructed value doubles as the failure result, so tests can expect a refused or
// dropped connection with a plain comparison against status 0.
struct Reply {
  int status = 0;  // 0: no HTTP response
  std::string body;
  std::string contentType;
};

// Uses a new client for each request, so no connection outlives a call and a stopped service shows
// up at once. Any method other than "GET" is sent as a JSON POST, and the body is ignored for GET.
Reply call(int port, const std::string& method, const std::string& path,
           const httplib::Headers& headers, const std::string& body = "") {
  httplib::Client client("127.0.0.1", port);
  // Must stay longer than the delays the tests program, such as the 300 ms override, or a late
  // answer would be taken for no answer.
  client.set_read_timeout(10, 0);
  httplib::Result result = method == "GET" ? client.Get(path, headers)
                                           : client.Post(path, headers, body, "application/json");
  // The result is empty when the exchange failed before a full response arrived, so it must not be
  // dereferenced.
  if (!result) return {};
  return Reply{result->status, result->body, result->get_header_value("Content-Type")};
}

class BridgeSimTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, which is why the tests use sim_ without
  // checking it.
  void SetUp() override {
    sim_ = BridgeSim::start();
    ASSERT_NE(sim_, nullptr);
  }
  httplib::Headers publicHeaders() const { return {{"X-KUV-Bootstrap", sim_->capability()}}; }
  httplib::Headers privateHeaders() const { return {{"X-KUV-Native-Bridge", sim_->bridgeToken()}}; }
  // Each call asks for a new session token. EXPECT is used because ASSERT cannot appear in a
  // function that returns a value; a reply without the key yields an empty string.
  std::string hello() {
    const Reply reply = call(18766, "GET", "/v1/hello", publicHeaders());
    EXPECT_EQ(reply.status, 200);
    return json::parse(reply.body).value("sessionToken", "");
  }
  // Owned by the fixture, which is built anew for each test, so the ports are released before the
  // next SetUp. A test may reset it early, but the header helpers dereference it and cannot be
  // used after that.
  std::unique_ptr<BridgeSim> sim_;
};

// A missing header gives 401 and a wrong value 403. The other service's credential counts as
// missing, even when its value is valid, because it travels under a different header name.
TEST_F(BridgeSimTest, CredentialsAreCheckedOnBothServices) {
  const struct {
    int port;
    const char* path;
    const char* header;
    std::string value;
    int status;
  } cases[] = {
      {18766, "/v1/hello", nullptr, "", 401},
      {18766, "/v1/hello", "X-KUV-Bootstrap", std::string(64, 'a'), 403},
      {18766, "/v1/hello", "X-KUV-Native-Bridge", sim_->bridgeToken(), 401},
      {18766, "/v1/hello", "X-KUV-Bootstrap", sim_->capability(), 200},
      {18767, "/status", nullptr, "", 401},
      {18767, "/status", "X-KUV-Native-Bridge", "wrong", 403},
      {18767, "/status", "X-KUV-Bootstrap", sim_->capability(), 401},
      {18767, "/status", "X-KUV-Native-Bridge", sim_->bridgeToken(), 200},
  };
  for (const auto& c : cases) {
    httplib::Headers headers;
    // A null name stands for a request without credentials, which is different from sending an
    // empty value.
    if (c.header != nullptr) headers.emplace(c.header, c.value);
    const Reply reply = call(c.port, "GET", c.path, headers);
    EXPECT_EQ(reply.status, c.status) << c.port << c.path << (c.header ? c.header : "");
    // With exceptions turned off, a body that is not JSON becomes a discarded value, which the
    // is_object check reports as an ordinary test failure.
    const json body = json::parse(reply.body, nullptr, false);
    ASSERT_TRUE(body.is_object());
    EXPECT_EQ(body.value("ok", false), c.status == 200);
    if (c.status != 200) {
      EXPECT_TRUE(body["error"].is_string());
    }
  }
}

TEST_F(BridgeSimTest, HelloAndStatusCarryTheKeysClientsRelyOn) {
  const json first = json::parse(call(18766, "GET", "/v1/hello", publicHeaders()).body);
  // A second hello from the same running simulator shows that the session token is made per call,
  // not once per start.
  const json second = json::parse(call(18766, "GET", "/v1/hello", publicHeaders()).body);
  EXPECT_EQ(first["ok"], true);
  EXPECT_EQ(first["protocolVersion"], "kuv-prepared-job-v1");
  EXPECT_EQ(first["appVersion"], "2.1");
  ASSERT_TRUE(first["sessionToken"].is_string());
  EXPECT_FALSE(first["sessionToken"].get<std::string>().empty());
  EXPECT_NE(first["sessionToken"], second["sessionToken"]);

  const json status = json::parse(call(18767, "GET", "/status", privateHeaders()).body);
  EXPECT_EQ(status["ok"], true);
  EXPECT_EQ(status["protocolVersion"], "kuv-prepared-job-v1");
  EXPECT_EQ(status["nativePort"], 18767);

  // The setters act on the running simulator, so the following calls see the new values without a
  // restart.
  sim_->setAppVersion("2.0");
  sim_->setHelloSessionToken(false);
  // This is the public port, so the status now names a port other than the one that served it.
  sim_->setStatusNativePort(18766);
  const json changed = json::parse(call(18766, "GET", "/v1/hello", publicHeaders()).body);
  EXPECT_EQ(changed["appVersion"], "2.0");
  EXPECT_FALSE(changed.contains("sessionToken"));
  EXPECT_EQ(json::parse(call(18767, "GET", "/status", privateHeaders()).body)["nativePort"], 18766);
  // No value means the key is left out altogether, not sent as null.
  sim_->setStatusNativePort(std::nullopt);
  EXPECT_FALSE(
      json::parse(call(18767, "GET", "/status", privateHeaders()).body).contains("nativePort"));
}

// The public relay takes a wrapped request and must answer as the private service does when asked
// directly. It needs the session token in the wrapper as well as the capability header.
TEST_F(BridgeSimTest, LegacyApiNeedsASessionTokenAndRelaysLikeThePrivateBridge) {
  const std::string token = hello();
  // A null argument leaves the sessionToken key out, while any other JSON value goes in as it is,
  // so a number can be tried too. bodyJSON holds JSON text inside a string, so the inner body is
  // encoded twice.
  auto wrapper = [](const json& sessionToken) {
    json body{{"path", "/downloads"}, {"method", "POST"}, {"bodyJSON", "{\"url\":\"u\"}"}};
    if (!sessionToken.is_null()) body["sessionToken"] = sessionToken;
    return body.dump();
  };
  // No token gives 401; a wrong string and a value of the wrong type both give 403.
  EXPECT_EQ(call(18766, "POST", "/v1/legacy-api", publicHeaders(), wrapper(nullptr)).status, 401);
  EXPECT_EQ(call(18766, "POST", "/v1/legacy-api", publicHeaders(), wrapper("nope")).status, 403);
  EXPECT_EQ(call(18766, "POST", "/v1/legacy-api", publicHeaders(), wrapper(5)).status, 403);

  const Reply relayed = call(18766, "POST", "/v1/legacy-api", publicHeaders(), wrapper(token));
  const Reply direct = call(18767, "POST", "/downloads", privateHeaders(), "{\"url\":\"u\"}");
  ASSERT_EQ(relayed.status, 200);
  ASSERT_EQ(direct.status, 200);
  json a = json::parse(relayed.body);
  json b = json::parse(direct.body);
  a.erase("id");  // fresh per call
  b.erase("id");
  // Comparing whole objects means that any field added to only one of the two routes fails here.
  EXPECT_EQ(a, b);
  EXPECT_EQ(a["relayedPath"], "/downloads");
  EXPECT_EQ(a["relayedMethod"], "POST");

  // An override of the relayed path applies both ways.
  EndpointOverride busy;
  busy.status = 500;
  busy.body = "<html>busy</html>";
  busy.contentType = "text/html";
  // Registered only for the private side, under the relayed path. The relay must still pass on its
  // status, body and content type unchanged, even though the body is not JSON.
  sim_->setOverride(BridgeSide::Private, "/downloads", busy);
  for (const Reply& reply : {call(18766, "POST", "/v1/legacy-api", publicHeaders(), wrapper(token)),
                             call(18767, "POST", "/downloads", privateHeaders(), "{}")}) {
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "<html>busy</html>");
    EXPECT_EQ(reply.contentType, "text/html");
  }
}

// The second request carries no credentials and must be recorded all the same, so the log covers
// refused requests too.
TEST_F(BridgeSimTest, RecordsEveryRequest) {
  (void)call(18766, "POST", "/v1/prepared-job", publicHeaders(), "{\"a\":1}");
  (void)call(18767, "GET", "/media-formats", {});
  const auto seen = sim_->requests();
  // Fatal on purpose, since the lines below index both entries.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].side, BridgeSide::Public);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/prepared-job");
  EXPECT_EQ(seen[0].body, "{\"a\":1}");
  // The name is looked up in lower case although it was sent in mixed case, so lookup must ignore
  // case.
  EXPECT_EQ(seen[0].header("x-kuv-bootstrap"), sim_->capability());
  EXPECT_EQ(seen[1].side, BridgeSide::Private);
  EXPECT_EQ(seen[1].path, "/media-formats");
  // An absent header gives no value, which keeps it apart from one sent empty.
  EXPECT_FALSE(seen[1].header("X-KUV-Native-Bridge").has_value());
  EXPECT_EQ(sim_->countRequests(BridgeSide::Public, "/v1/prepared-job"), 1u);
  sim_->clearRequests();
  EXPECT_TRUE(sim_->requests().empty());
}

// Each override is set on the same path and replaces the one before it, so the steps need no
// clearing in between.
TEST_F(BridgeSimTest, MisbehavioursAreProgrammable) {
  EndpointOverride drop;
  drop.kind = EndpointOverride::Kind::Drop;
  sim_->setOverride(BridgeSide::Public, "/v1/hello", drop);
  // Status 0 shows that the connection ended without any HTTP response.
  EXPECT_EQ(call(18766, "GET", "/v1/hello", publicHeaders()).status, 0);

  EndpointOverride huge;
  huge.kind = EndpointOverride::Kind::HugeBody;
  // 3 MiB plus 7 is 3145735 bytes. The odd remainder would expose a body cut or rounded to whole
  // blocks.
  huge.hugeBytes = 3 * 1024 * 1024 + 7;
  sim_->setOverride(BridgeSide::Public, "/v1/hello", huge);
  EXPECT_EQ(call(18766, "GET", "/v1/hello", publicHeaders()).body.size(), 3u * 1024 * 1024 + 7);

  EndpointOverride delayed;
  delayed.delay = std::chrono::milliseconds(300);
  // A 204 response has no body by definition, so the reply must arrive late, with a status, and
  // empty.
  delayed.status = 204;
  delayed.body = "";
  sim_->setOverride(BridgeSide::Public, "/v1/hello", delayed);
  const Reply late = call(18766, "GET", "/v1/hello", publicHeaders());
  EXPECT_EQ(late.status, 204);
  EXPECT_TRUE(late.body.empty());

  sim_->clearOverrides();
  EXPECT_EQ(call(18766, "GET", "/v1/hello", publicHeaders()).status, 200);
}

TEST_F(BridgeSimTest, AnEndlessBodyStopsWhenTheClientLeavesAndTheSimStopsCleanly) {
  EndpointOverride endless;
  endless.kind = EndpointOverride::Kind::EndlessChunked;
  sim_->setOverride(BridgeSide::Public, "/v1/hello", endless);
  // A client of its own is needed because the shared helper collects the whole body, which would
  // never end here.
  httplib::Client client("127.0.0.1", 18766);
  size_t received = 0;
  // Returning false makes the client cancel the transfer, so the result is an error by design. The
  // length is added before the test, so the total ends at 1048576 or somewhat more, depending on
  // the last chunk.
  auto result = client.Get("/v1/hello", publicHeaders(), [&](const char*, size_t length) {
    received += length;
    return received < 1024 * 1024;  // leave after 1 MiB
  });
  EXPECT_FALSE(result);
  EXPECT_GE(received, 1024u * 1024u);
  sim_.reset();  // must not hang on the handler that was streaming
  // The headers are left empty because publicHeaders() would dereference the simulator that was
  // just reset.
  EXPECT_EQ(call(18766, "GET", "/v1/hello", {}).status, 0);
}

// Stopping the private service must leave the public one answering, since the public side is what
// brings it back.
TEST_F(BridgeSimTest, ThePrivateBridgeComesAndGoesOnItsOwn) {
  sim_->stopPrivateBridge();
  EXPECT_FALSE(sim_->privateBridgeRunning());
  EXPECT_EQ(call(18767, "GET", "/status", privateHeaders()).status, 0);  // refused
  EXPECT_EQ(call(18766, "GET", "/v1/hello", publicHeaders()).status, 200);

  sim_->setPrivateDelay(std::chrono::milliseconds(200));
  const Reply restart = call(18766, "POST", "/v1/restart-browser-bridge", publicHeaders(), "{}");
  EXPECT_EQ(restart.status, 200);
  EXPECT_EQ(json::parse(restart.body)["ok"], true);
  int status = 0;
  // The restart reply does not promise that the private service is already up, so poll for it. A
  // refused call gives 0 and costs a 50 ms pause; 200 attempts allow about 10 seconds of pauses.
  for (int attempt = 0; attempt < 200 && status != 200; ++attempt) {
    status = call(18767, "GET", "/status", privateHeaders()).status;
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(sim_->privateBridgeRunning());
}

// Each round destroys its simulator before the next one binds the same ports, so a port released
// late would make start() return null.
TEST(BridgeSim, StartsAndStopsManyTimesOnTheFixedPorts) {
  for (int round = 0; round < 25; ++round) {
    BridgeSimOptions options;
    // Even rounds start both services and odd rounds only the public one. Round 1 therefore also
    // shows that the private service of round 0 is really gone.
    options.startPrivate = round % 2 == 0;
    auto sim = BridgeSim::start(options);
    ASSERT_NE(sim, nullptr) << "round " << round;
    EXPECT_EQ(call(18766, "GET", "/v1/hello", {{"X-KUV-Bootstrap", sim->capability()}}).status,
              200);
    EXPECT_EQ(call(18767, "GET", "/status", {{"X-KUV-Native-Bridge", sim->bridgeToken()}}).status,
              options.startPrivate ? 200 : 0);
  }
}

// The first simulator must stay alive during the second start, which reports the taken port by
// returning null.
TEST(BridgeSim, ASecondServiceCannotTakeTheSamePort) {
  auto first = BridgeSim::start();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(BridgeSim::start(), nullptr);
}

class BridgeSimProgram : public test::Sandbox {};

// Follows one run of the program from its ready line to its exit, checking the credential files,
// the answers and what the log may contain.
TEST_F(BridgeSimProgram, WritesCredentialsServesAndStopsOnSignal) {
  const auto bundle = root() / "KUV.app";
  test::SpawnOptions options;
  options.program = test::binaryPath("kuv-bridge-sim").string();
  options.args = {"--home", home().string(), "--bundle", bundle.string(), "--log-requests"};
  auto sim = test::Subprocess::spawn(options);
  // Wait for this line before reading the files or connecting; otherwise the test would race with
  // the program's startup.
  ASSERT_EQ(sim->readStdoutLine(std::chrono::seconds(20)), "ready");

  const auto tokenFile = home() / "Library/Application Support/KUV/bridge-token";
  const auto capabilityFile = bundle / "Contents/Resources/kuv-bootstrap-capability.txt";
  struct stat info {};
  ASSERT_EQ(::stat(tokenFile.c_str(), &info), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for anyone else.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string token = readFile(tokenFile);
  const std::string capability = readFile(capabilityFile);
  // regex_match has to cover the whole text, so the file is exactly 64 lowercase hex digits and
  // one newline.
  EXPECT_TRUE(std::regex_match(capability, std::regex("[0-9a-f]{64}\n")));
  EXPECT_FALSE(token.empty());
  EXPECT_NE(readFile(bundle / "Contents/Info.plist").find("<string>2.1</string>"),
            std::string::npos);

  // Both files end in a newline that must not go into a header. The capability has a fixed length,
  // while the token only has its last character removed.
  const std::string cap = capability.substr(0, 64);
  const std::string tok = token.substr(0, token.size() - 1);
  const std::string session =
      json::parse(call(18766, "GET", "/v1/hello", {{"X-KUV-Bootstrap", cap}}).body)["sessionToken"];
  EXPECT_EQ(call(18767, "GET", "/status", {{"X-KUV-Native-Bridge", tok}}).status, 200);
  // A client's user agent reaches the log as escapes.
  (void)call(18767, "GET", "/status", {{"User-Agent", "x\x1b]0;owned\x07"}});
  const json wrapper{
      {"sessionToken", session}, {"path", "/status"}, {"method", "GET"}, {"bodyJSON", ""}};
  EXPECT_EQ(
      call(18766, "POST", "/v1/legacy-api", {{"X-KUV-Bootstrap", cap}}, wrapper.dump()).status,
      200);

  sim->sendSignal(SIGTERM);
  // Exit status 0 means the program handled the signal and shut down itself. Waiting first also
  // means the log read below is complete.
  EXPECT_EQ(sim->wait(std::chrono::seconds(20)), 0);
  const std::string log = sim->stderrText();
  EXPECT_NE(log.find("public GET /v1/hello"), std::string::npos);
  EXPECT_NE(log.find("private GET /status"), std::string::npos);
  EXPECT_NE(log.find("user-agent=\"x\\x1b]0;owned\\a\""), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  // The session token travelled in a relayed body and the other two in headers; none of them may
  // show up in the log.
  for (const std::string& secret : {cap, tok, session}) {
    EXPECT_EQ(log.find(secret), std::string::npos);
  }
  EXPECT_EQ(call(18766, "GET", "/v1/hello", {{"X-KUV-Bootstrap", cap}}).status, 0);
}

// The size option takes a path and a byte count, here "/media-formats=1500000". The answer must
// have that exact size from the private service and through the relay.
TEST_F(BridgeSimProgram, ServesASizedAnswerDirectlyAndThroughTheLegacyRelay) {
  constexpr std::size_t kBytes = 1'500'000;  // above what a browser takes as one reply
  const auto bundle = root() / "KUV.app";
  test::SpawnOptions options;
  options.program = test::binaryPath("kuv-bridge-sim").string();
  options.args = {"--home",        home().string(),  "--bundle",
                  bundle.string(), "--sized-answer", "/media-formats=" + std::to_string(kBytes)};
  auto sim = test::Subprocess::spawn(options);
  ASSERT_EQ(sim->readStdoutLine(std::chrono::seconds(20)), "ready");
  const std::string cap =
      readFile(bundle / "Contents/Resources/kuv-bootstrap-capability.txt").substr(0, 64);
  std::string tok = readFile(home() / "Library/Application Support/KUV/bridge-token");
  tok.pop_back();
  const std::string session =
      json::parse(call(18766, "GET", "/v1/hello", {{"X-KUV-Bootstrap", cap}}).body)["sessionToken"];
  const json wrapper{{"sessionToken", session},
                     {"path", "/media-formats"},
                     {"method", "POST"},
                     {"bodyJSON", "{}"}};

  for (const Reply& reply :
       {call(18767, "POST", "/media-formats", {{"X-KUV-Native-Bridge", tok}}, "{}"),
        call(18766, "POST", "/v1/legacy-api", {{"X-KUV-Bootstrap", cap}}, wrapper.dump())}) {
    EXPECT_EQ(reply.status, 200);
    // The count covers the whole JSON text, so the padding has to make up just the difference
    // between the normal answer and the requested size.
    EXPECT_EQ(reply.body.size(), kBytes);
    const json body = json::parse(reply.body, nullptr, false);
    ASSERT_TRUE(body.is_object());
    // The endpoint's own answer, only longer.
    EXPECT_EQ(body["ok"], true);
    EXPECT_EQ(body["relayedPath"], "/media-formats");
    EXPECT_EQ(body["formats"][0]["id"], "best");
    EXPECT_EQ(body["padding"].get<std::string>().find_first_not_of('x'), std::string::npos);
  }
  // Other paths keep their normal size.
  EXPECT_LT(call(18767, "GET", "/status", {{"X-KUV-Native-Bridge", tok}}).body.size(), 200u);
  sim->sendSignal(SIGTERM);
  EXPECT_EQ(sim->wait(std::chrono::seconds(20)), 0);
}

// In order: no options, no bundle, a delay that is not a number, a port above 65535, an unknown
// option, and sized answers with no leading slash, a negative size and no size.
TEST_F(BridgeSimProgram, RejectsABadCommandLine) {
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"--home", home().string()},
      {"--home", home().string(), "--bundle", (root() / "b").string(), "--private-delay", "x"},
      {"--home", home().string(), "--bundle", (root() / "b").string(), "--public-port", "70000"},
      {"--home", home().string(), "--bundle", (root() / "b").string(), "--what"},
      {"--home", home().string(), "--bundle", (root() / "b").string(), "--sized-answer",
       "status=9"},
      {"--home", home().string(), "--bundle", (root() / "b").string(), "--sized-answer", "/s=-1"},
      {"--home", home().string(), "--bundle", (root() / "b").string(), "--sized-answer", "/s"},
  };
  for (const auto& args : bad) {
    test::SpawnOptions options;
    options.program = test::binaryPath("kuv-bridge-sim").string();
    options.args = args;
    auto sim = test::Subprocess::spawn(options);
    // Getting a status at all shows that the program gave up instead of starting to serve.
    EXPECT_EQ(sim->wait(std::chrono::seconds(20)), 2);
    // One line naming the problem, then where the help is.
    const std::string err = sim->stderrText();
    EXPECT_TRUE(err.starts_with("kuv-bridge-sim: ")) << err;
    EXPECT_TRUE(err.ends_with("\nTry 'kuv-bridge-sim --help'.\n")) << err;
    // The ending checked above already holds both newlines, so the message before it must fit on a
    // single line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  }
}

}  // namespace
}  // namespace kuv::tools
