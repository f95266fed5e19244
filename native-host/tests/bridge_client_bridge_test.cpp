/*
 * Runs BridgeClient inside the test process against a simulated bridge with a public and a private
 * side. The fixture writes the credential files into a sandbox, starts the simulator with the same
 * credentials and then builds the client. Tests rewrite those files, the settings or the
 * simulator's answers between requests, then compare what the client returned with what the
 * simulator recorded. Because the record accumulates, a test that counts requests case by case
 * clears it first.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "native-host/bridge_client.hpp"
#include "support/sandbox.hpp"
#include "tools/bridge_sim.hpp"

namespace kuv::host {
namespace {

using nlohmann::json;
using tools::BridgeSide;

const std::string kCapability = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Holds a two-byte UTF-8 letter, so the header comparison below also shows that non-ASCII token
// bytes arrive unchanged.
const std::string kToken = "token-\xc3\xa9-42";

class BridgeClientTest : public test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    bundle_ = root() / "Applications/KUV.app";
    // The client finds the bundle through this file, which lies in the same folder as programPath
    // below; the capability is then read from inside that bundle.
    writeFile(root() / "bin/app-path.txt", bundle_.string() + "\n");
    writeCapability(kCapability + "\n");
    writeToken(kToken + "\n");
    settings_.hostVersion = "2.1";
    settings_.appBase = "http://127.0.0.1:18766";
    settings_.legacyBase = "http://127.0.0.1:18767";
    settings_.requiredProtocol = "kuv-prepared-job-v1";
    settings_.requiredBridgeAppVersion = "2.1";
    settings_.homeDirectory = home();
    settings_.programPath = (root() / "bin/kuv-native-host").string();
    tools::BridgeSimOptions options;
    // The simulator gets the bare values while the files end in a line break, so the two agree
    // only once the client has trimmed what it read.
    options.capability = kCapability;
    options.bridgeToken = kToken;
    sim_ = tools::BridgeSim::start(options);
    ASSERT_NE(sim_, nullptr);
    client_ = std::make_unique<BridgeClient>(settings_);
  }
  void TearDown() override {
    // Taken down in reverse order of set-up: the client goes before the simulator it talks to, and
    // the sandbox folders go last.
    client_.reset();
    sim_.reset();
    Sandbox::TearDown();
  }
  void writeCapability(std::string_view text) {
    writeFile(bundle_ / "Contents/Resources/kuv-bootstrap-capability.txt", text);
  }
  void writeToken(std::string_view text) {
    writeFile(home() / "Library/Application Support/KUV/bridge-token", text, 0600);
  }

  std::filesystem::path bundle_;
  // The client has to see later changes to this object: one test empties hostVersion after
  // construction and expects the next User-Agent to follow. It is declared before client_, so it
  // also outlives it.
  HostSettings settings_;
  std::unique_ptr<tools::BridgeSim> sim_;
  std::unique_ptr<BridgeClient> client_;
};

// A capability that fails the check reads as an empty string, and the request then ends without a
// result before anything reaches the simulator.
TEST_F(BridgeClientTest, TheCapabilityIsTrimmedAndMustBe64LowercaseHex) {
  std::string upper = kCapability;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The rejected values isolate one rule each: 63 and 65 characters miss the length on either
  // side, while the one with an inner space has 32 + 1 + 31 = 64 characters, so only the space can
  // rule it out.
  const struct {
    std::string file;
    bool sent;
  } cases[] = {
      {kCapability, true},
      {kCapability + "\n", true},
      {" \t" + kCapability + "\r\n\n", true},
      {"\xc2\xa0" + kCapability + "\xe2\x80\xa8", true},  // Unicode spaces are trimmed too
      {kCapability.substr(0, 63), false},
      {kCapability + "a", false},
      {upper, false},
      {kCapability.substr(0, 32) + " " + kCapability.substr(32, 31), false},
      {kCapability + "\xff", false},  // not UTF-8
      {"", false},
  };
  for (const auto& c : cases) {
    writeCapability(c.file);
    sim_->clearRequests();
    EXPECT_EQ(client_->kuvNativeBootstrapCapability(), c.sent ? kCapability : "") << c.file;
    const auto result = client_->request(BridgeRoute::publicService, "v1/hello");
    EXPECT_EQ(result.has_value(), c.sent) << c.file;
    EXPECT_EQ(sim_->requests().size(), c.sent ? 1u : 0u) << c.file;
  }
}

TEST_F(BridgeClientTest, NothingGoesToThePublicServiceWithoutAnInstalledApplication) {
  // An empty path file and a path to a bundle that does not exist; the missing file follows after
  // the loop.
  const struct { const char* appPathText; } cases[] = {{""}, {"/nonexistent/KUV.app"}};
  for (const auto& c : cases) {
    writeFile(root() / "bin/app-path.txt", c.appPathText);
    EXPECT_FALSE(client_->request(BridgeRoute::publicService, "v1/hello").has_value());
  }
  std::filesystem::remove(root() / "bin/app-path.txt");
  EXPECT_FALSE(client_->request(BridgeRoute::publicService, "v1/hello").has_value());
  // The record is not cleared in this test, so this covers all three attempts.
  EXPECT_TRUE(sim_->requests().empty());
}

TEST_F(BridgeClientTest, TheBridgeTokenIsTrimmedAndNeverSentEmpty) {
  // Unlike the capability, the token has no fixed length or alphabet here: blank text and bytes
  // that are not UTF-8 are what turn it into an empty string.
  const struct {
    std::string file;
    bool sent;
  } cases[] = {
      {kToken, true},      {"\n  " + kToken + " \n", true}, {"", false}, {" \n\t", false},
      {"\xfe\xff", false},
  };
  for (const auto& c : cases) {
    writeToken(c.file);
    sim_->clearRequests();
    EXPECT_EQ(client_->bridgeToken(), c.sent ? kToken : "");
    EXPECT_EQ(client_->request(BridgeRoute::privateBridge, "status").has_value(), c.sent);
    EXPECT_EQ(sim_->requests().size(), c.sent ? 1u : 0u);
  }
  std::filesystem::remove(home() / "Library/Application Support/KUV/bridge-token");
  EXPECT_EQ(client_->bridgeToken(), "");
  EXPECT_FALSE(client_->request(BridgeRoute::privateBridge, "status").has_value());
}

TEST_F(BridgeClientTest, CredentialsAreReadAfreshForEveryRequest) {
  // One client sees a good, an empty and again a good token. A cached token would let the second
  // request through, and a remembered failure would stop the third.
  ASSERT_TRUE(client_->request(BridgeRoute::privateBridge, "status"));
  writeToken("");
  EXPECT_FALSE(client_->request(BridgeRoute::privateBridge, "status"));
  writeToken(kToken);
  EXPECT_TRUE(client_->request(BridgeRoute::privateBridge, "status"));
}

TEST_F(BridgeClientTest, MethodHeadersAndBodyFollowTheCall) {
  // Without an explicit method the body decides: none gives GET, any body gives POST. An explicit
  // method wins, as in the POST without a body.
  const struct {
    std::optional<std::string> method;
    std::optional<std::string> body;
    const char* seenMethod;
  } cases[] = {
      {std::nullopt, std::nullopt, "GET"},
      {std::nullopt, std::string("{\"a\":1}"), "POST"},
      {std::string("POST"), std::nullopt, "POST"},
      {std::string("GET"), std::nullopt, "GET"},
  };
  for (const auto& c : cases) {
    sim_->clearRequests();
    (void)client_->request(BridgeRoute::publicService, "v1/prepared-job", c.method, c.body);
    const auto seen = sim_->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.seenMethod);
    EXPECT_EQ(seen[0].body, c.body.value_or(""));
    // Content-Type depends on the body and not on the method, so the bodiless POST carries none.
    EXPECT_EQ(seen[0].header("Content-Type"),
              c.body ? std::optional<std::string>("application/json") : std::nullopt);
    EXPECT_EQ(seen[0].header("User-Agent"), "KUV-NativeHost/2.1");
    EXPECT_EQ(seen[0].header("X-KUV-Bootstrap"), kCapability);
    // Each route carries its own credential and must not show the other one; the private request
    // below checks the reverse.
    EXPECT_FALSE(seen[0].header("X-KUV-Native-Bridge").has_value());
  }
  sim_->clearRequests();
  ASSERT_TRUE(client_->request(BridgeRoute::privateBridge, "status"));
  EXPECT_EQ(sim_->requests().at(0).header("X-KUV-Native-Bridge"), kToken);
  EXPECT_FALSE(sim_->requests().at(0).header("X-KUV-Bootstrap").has_value());

  // The route, not the text of the base URL, picks the credential: a base
  // written with a trailing slash is still the public service.
  settings_.appBase = "http://127.0.0.1:18766/";
  sim_->clearRequests();
  ASSERT_TRUE(client_->request(BridgeRoute::publicService, "v1/hello"));
  ASSERT_EQ(sim_->requests().size(), 1u);
  // The base ends in a slash and the path is added after it, yet only one slash may separate them.
  EXPECT_EQ(sim_->requests()[0].path, "/v1/hello");
  EXPECT_EQ(sim_->requests()[0].header("X-KUV-Bootstrap"), kCapability);
  EXPECT_FALSE(sim_->requests()[0].header("X-KUV-Native-Bridge").has_value());

  settings_.hostVersion = "";
  sim_->clearRequests();
  (void)client_->request(BridgeRoute::publicService, "v1/hello");
  // An empty version leaves the slash with nothing after it; no substitute is filled in.
  EXPECT_EQ(sim_->requests().at(0).header("User-Agent"), "KUV-NativeHost/");
}

TEST_F(BridgeClientTest, PathsStayPathsAndAnyStatusIsAResult) {
  // Characters with a meaning in a URL must arrive as plain path text. If "a#b" were cut at the
  // "#", the simulator would record "/a".
  for (const std::string path : {"what?x=1", "two words", "100%", "a#b"}) {
    sim_->clearRequests();
    const auto result = client_->request(BridgeRoute::privateBridge, path);
    // A result means only that an HTTP answer came back, so callers have to look at the status
    // themselves.
    ASSERT_TRUE(result.has_value()) << path;
    EXPECT_EQ(result->status, 404) << path;  // the bridge knows no such path
    ASSERT_EQ(sim_->requests().size(), 1u);
    EXPECT_EQ(sim_->requests()[0].path, "/" + path);
  }
  tools::EndpointOverride broken;
  broken.status = 500;
  broken.body = "<html><body>Internal error</body></html>";
  broken.contentType = "text/html";
  sim_->setOverride(BridgeSide::Public, "/v1/prepared-job", broken);
  const auto result =
      client_->request(BridgeRoute::publicService, "v1/prepared-job", std::nullopt, "{}");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, 500);
  EXPECT_EQ(result->body, "<html><body>Internal error</body></html>");
}

TEST_F(BridgeClientTest, NoAnswerInTimeIsNoResultAndTheNextRequestIsServed) {
  tools::EndpointOverride slow;
  // 1.5 s is far beyond the 0.18 s the request allows, so a slow machine does not change the
  // outcome.
  slow.delay = std::chrono::milliseconds(1500);
  sim_->setOverride(BridgeSide::Public, "/v1/hello", slow);
  EXPECT_FALSE(
      client_->request(BridgeRoute::publicService, "v1/hello", std::nullopt, std::nullopt, 0.18));
  // Lifted first, or the next request would meet the same delay.
  sim_->clearOverrides();
  const auto next = client_->request(BridgeRoute::publicService, "v1/hello");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->status, 200);

  sim_->stopPrivateBridge();
  EXPECT_FALSE(client_->request(BridgeRoute::privateBridge, "status"));  // refused
}

TEST_F(BridgeClientTest, LegacyRequestsAreWrappedWithAFreshSessionToken) {
  // One legacy call makes two requests: a GET of /v1/hello for a session token, then a POST that
  // wraps the real path, method and body. The path is given without its leading slash, and the
  // client adds it.
  const auto result = client_->internalLegacyRequest("downloads", "GET", std::nullopt, 8);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(json::parse(result->body)["relayedPath"], "/downloads");

  const auto seen = sim_->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/v1/hello");
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[1].path, "/v1/legacy-api");
  EXPECT_EQ(seen[1].method, "POST");
  const json wrapper = json::parse(seen[1].body);
  // Exactly four fields: an absent body is sent as an empty bodyJSON string and not left out.
  EXPECT_EQ(wrapper.size(), 4u);
  EXPECT_EQ(wrapper["path"], "/downloads");
  EXPECT_EQ(wrapper["method"], "GET");
  EXPECT_EQ(wrapper["bodyJSON"], "");
  EXPECT_TRUE(wrapper["sessionToken"].is_string());

  sim_->clearRequests();
  // A path that already starts with a slash does not get a second one.
  ASSERT_TRUE(client_->internalLegacyRequest("/media-formats", "POST", "{\"u\":\"x\"}", 35));
  // Index 1 again, because the handshake is repeated for this call and takes index 0.
  const json second = json::parse(sim_->requests().at(1).body);
  EXPECT_EQ(second["path"], "/media-formats");
  EXPECT_EQ(second["bodyJSON"], "{\"u\":\"x\"}");
  // Differing tokens show that the second call used its own handshake and not the first one's
  // session.
  EXPECT_NE(second["sessionToken"], wrapper["sessionToken"]);
}

TEST_F(BridgeClientTest, AFailedHandshakeStopsTheLegacyRequest) {
  // Most bodies are one step from a valid handshake: "ok" must be the boolean true, the protocol
  // must equal requiredProtocol, and the session token must be a non-empty string. Status 204
  // fails although it is a success code.
  const struct {
    const char* name;
    int status;
    std::string body;
  } cases[] = {
      {"ok as text", 200,
       R"({"ok":"true","protocolVersion":"kuv-prepared-job-v1","sessionToken":"s"})"},
      {"other protocol", 200, R"({"ok":true,"protocolVersion":"v0","sessionToken":"s"})"},
      {"no session", 200, R"({"ok":true,"protocolVersion":"kuv-prepared-job-v1"})"},
      {"empty session", 200,
       R"({"ok":true,"protocolVersion":"kuv-prepared-job-v1","sessionToken":""})"},
      {"numeric session", 200,
       R"({"ok":true,"protocolVersion":"kuv-prepared-job-v1","sessionToken":5})"},
      {"status 204", 204,
       R"({"ok":true,"protocolVersion":"kuv-prepared-job-v1","sessionToken":"s"})"},
      {"not an object", 200, "[1,2]"},
  };
  for (const auto& c : cases) {
    tools::EndpointOverride hello;
    hello.status = c.status;
    hello.body = c.body;
    sim_->setOverride(BridgeSide::Public, "/v1/hello", hello);
    sim_->clearRequests();
    EXPECT_FALSE(client_->internalLegacyRequest("downloads", "GET", std::nullopt, 8)) << c.name;
    // No result alone would not prove the point; the wrapped call must never have been sent.
    EXPECT_EQ(sim_->countRequests(BridgeSide::Public, "/v1/legacy-api"), 0u) << c.name;
  }
}

}  // namespace
}  // namespace kuv::host
