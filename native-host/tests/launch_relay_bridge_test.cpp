// kuv-native-host driven through its frames, against the bridge stand-in on
// the fixed loopback ports: "wake", "bridge-session" and "legacy-api", the
// launch of the desktop application through the opener, and the trace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "native-host/tests/host_harness.hpp"

namespace kuv::host {
namespace {

using json = nlohmann::json;
using kuv::test::exchange;
using kuv::test::HostInstall;
using kuv::test::LaunchResponder;
using tools::BridgeSide;
using tools::BridgeSim;
using tools::EndpointOverride;

// Being constexpr, it is ready before the json constants below are built during start-up.
constexpr const char* kProtocol = "kuv-prepared-job-v1";

// Builds a whole expected reply, so comparing with it also fails on a surplus field. Keys in extra
// are merged over the three common ones and would replace them if they had the same name.
json stateReply(bool ok, json extra) {
  json reply = {{"ok", ok}, {"helperVersion", "2.1"}, {"protocolVersion", kProtocol}};
  reply.update(extra);
  return reply;
}

// The shorter error form, without protocolVersion. The host uses it for refused paths and methods
// and when no route answers, so a protocolVersion added to those replies fails the comparison.
json plainError(const std::string& error) {
  return {{"ok", false}, {"helperVersion", "2.1"}, {"error", error}};
}

// Differs from kNotRunning in its flag and its text, which lets the tests tell whether the
// settings or the missing permission stopped a launch.
const json kLaunchDisabled =
    stateReply(false, {{"launchDisabled", true},
                       {"error", "Opening KUV from the browser is disabled in KUV Settings."}});
const json kNotRunning =
    stateReply(false, {{"notRunning", true}, {"error", "KUV is not running."}});

class HostBridgeTest : public kuv::test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    install_ = std::make_unique<HostInstall>(root(), home());
  }
  // The host runs out of the install, so it has to end first, and the sandbox goes last. Plain
  // member destruction would do it the other way round, since host_ is declared before install_.
  void TearDown() override {
    host_.reset();
    install_.reset();
    Sandbox::TearDown();
  }

  HostInstall& install() { return *install_; }

  std::unique_ptr<BridgeSim> startSim(tools::BridgeSimOptions options = HostInstall::simOptions()) {
    auto sim = BridgeSim::start(std::move(options));
    // EXPECT is used because a fatal ASSERT can't return from a function with a result. Callers
    // therefore check the pointer with ASSERT_TRUE before using it.
    EXPECT_NE(sim, nullptr) << "bridge ports busy";
    return sim;
  }

  // The host starts with the first message and then serves the rest of the test. Files changed
  // between two calls are thus seen by a process that is already running.
  json send(const json& message) {
    if (!host_) {
      host_ = install().startHost();
    }
    return exchange(*host_, message);
  }

  std::unique_ptr<kuv::test::Subprocess> host_;
  std::unique_ptr<HostInstall> install_;
};

// ---- wake -------------------------------------------------------------------

TEST_F(HostBridgeTest, WakeWithRunningApplication) {
  struct Row {
    std::string name;
    bool privateUp;
    std::optional<int> nativePort;
    size_t restarts;
  };
  // A private bridge that is down and one that reports the wrong port are treated alike: one
  // restart request, with no second try.
  const std::vector<Row> rows = {
      {"bridge ready: no repair", true, 18767, 0},
      {"private bridge down: one repair", false, 18767, 1},
      {"wrong nativePort: one repair", true, 18766, 1},
  };
  for (const auto& row : rows) {
    auto options = HostInstall::simOptions();
    options.startPrivate = row.privateUp;
    options.statusNativePort = row.nativePort;
    auto sim = startSim(options);
    ASSERT_TRUE(sim);
    // The reply is the same in all three rows; a bridge that needed a repair doesn't turn "ok"
    // false.
    EXPECT_EQ(send({{"action", "wake"}, {"type", "hello"}}),
              stateReply(true, {{"nativeFallback", true}, {"error", ""}}))
        << row.name;
    EXPECT_EQ(sim->countRequests(BridgeSide::Public, "/v1/restart-browser-bridge"), row.restarts)
        << row.name;
    // No value here means the opener left no record, so it never ran.
    EXPECT_FALSE(install().openerArguments()) << row.name;
  }
}

TEST_F(HostBridgeTest, WakeStartsTheApplicationWhenAllowed) {
  // "allowLaunch" false does not matter to "wake".
  LaunchResponder responder(install().openerRecord(), HostInstall::simOptions());
  EXPECT_EQ(send({{"action", "wake"}, {"allowLaunch", false}}),
            stateReply(true, {{"nativeFallback", true}, {"error", ""}}));
  auto sim = responder.take();
  ASSERT_TRUE(sim);
  EXPECT_EQ(install().openerArguments(), std::vector<std::string>{install().bundle().string()});
  // A launch by "wake" is followed by exactly one restart request.
  EXPECT_EQ(sim->countRequests(BridgeSide::Public, "/v1/restart-browser-bridge"), 1u);
}

TEST_F(HostBridgeTest, LaunchDisabledBySettingsStartsNothing) {
  install().setSettings(R"({"launchFromBrowser": false, "bringToFrontOnBrowserDownload": true})");
  EXPECT_EQ(send({{"action", "wake"}}), kLaunchDisabled);
  EXPECT_EQ(send({{"action", "bridge-session"}, {"allowLaunch", true}}), kLaunchDisabled);
  EXPECT_EQ(send({{"action", "legacy-api"}, {"path", "downloads"}}), kLaunchDisabled);
  // Checked once at the end, since a record left by any of the three messages would still be
  // there.
  EXPECT_FALSE(install().openerArguments());
}

// ---- bridge-session ---------------------------------------------------------

TEST_F(HostBridgeTest, BridgeSessionWithoutAllowLaunchNeverStartsAnything) {
  install().setSettings(R"({"launchFromBrowser": false})");  // not even consulted
  // The reply is "not running" and not "launch disabled", which shows that allowLaunch is decided
  // before the setting. A missing allowLaunch counts as false.
  EXPECT_EQ(send({{"action", "bridge-session"}}), kNotRunning);
  EXPECT_EQ(send({{"action", "bridge-session"}, {"allowLaunch", false}}), kNotRunning);
  // With settings that no longer forbid a launch the answer stays the same.
  install().setSettings("{}");
  EXPECT_EQ(send({{"action", "bridge-session"}}), kNotRunning);
  EXPECT_FALSE(install().openerArguments());
}

TEST_F(HostBridgeTest, BridgeSessionHandsOverTheTokenButNeverTracesIt) {
  auto sim = startSim();
  ASSERT_TRUE(sim);
  // The whole reply is compared, so a successful session carries no "error" field and no fallback
  // flags.
  EXPECT_EQ(send({{"action", "bridge-session"}, {"requestId", "s-1"}}),
            (json{{"ok", true},
                  {"helperVersion", "2.1"},
                  {"protocolVersion", kProtocol},
                  {"bridgeToken", kuv::test::kTestBridgeToken}}));
  // The trace notes only that a token was there, as token=true.
  EXPECT_EQ(install().traceEntries(),
            (std::vector<std::string>{"s-1 | NATIVE MESSAGING WAKE | bridge-session",
                                      "s-1 | CAPABILITY/TOKEN RECEIVED | token=true"}));
  // Searches the raw file as well, so a token outside the parsed entries would also be found.
  EXPECT_EQ(readFile(install().traceFile()).find(kuv::test::kTestBridgeToken), std::string::npos);
}

TEST_F(HostBridgeTest, BridgeSessionFallsBackWhenThePrivateBridgeIsNotUsable) {
  // "ok" is false, yet nativeFallback tells the caller that it can go on by sending its calls
  // through the host.
  const json unavailable = stateReply(
      false, {{"directBridgeUnavailable", true},
              {"nativeFallback", true},
              {"error", "KUV direct browser bridge is unavailable; using native fallback."}});
  struct Row {
    std::string name;
    bool privateUp;
    std::optional<int> nativePort;
  };
  // std::nullopt stands for a status answer without nativePort. It is refused like a wrong port.
  for (const Row& row :
       {Row{"private bridge down", false, 18767}, Row{"nativePort 18766", true, 18766},
        Row{"nativePort missing", true, std::nullopt}}) {
    auto options = HostInstall::simOptions();
    options.startPrivate = row.privateUp;
    options.statusNativePort = row.nativePort;
    auto sim = startSim(options);
    ASSERT_TRUE(sim);
    EXPECT_EQ(send({{"action", "bridge-session"}}), unavailable) << row.name;
    // Unlike "wake", this action leaves a broken private bridge alone and sends no restart.
    EXPECT_EQ(sim->countRequests(BridgeSide::Public, "/v1/restart-browser-bridge"), 0u);
  }
}

TEST_F(HostBridgeTest, BridgeSessionWhoseTokenVanishesAfterTheStatusCheck) {
  auto sim = startSim();
  ASSERT_TRUE(sim);
  const auto tokenFile = install().supportDir() / "bridge-token";
  // Turns a race into a fixed order: the host has already read the token to send the status
  // request, the file goes before the answer, and the next read finds nothing. The path is
  // captured by copy because the local is destroyed before sim, which owns the hook.
  sim->onRequest([tokenFile](const tools::RecordedRequest& request) {
    if (request.side == BridgeSide::Private && request.path == "/status") {
      std::filesystem::remove(tokenFile);  // before the status answer leaves
    }
  });
  // The status check passed, so the error names the token and not the bridge, though the flags are
  // the same.
  EXPECT_EQ(send({{"action", "bridge-session"}}),
            stateReply(false, {{"directBridgeUnavailable", true},
                               {"nativeFallback", true},
                               {"error",
                                "KUV direct browser token is not ready; using native fallback."}}));
}

TEST_F(HostBridgeTest, BridgeSessionStartsTheApplicationWhenAllowed) {
  LaunchResponder responder(install().openerRecord(), HostInstall::simOptions());
  // Compares just the token; the full shape of this reply is tested with a running application
  // above.
  EXPECT_EQ(send({{"action", "bridge-session"}, {"allowLaunch", true}})["bridgeToken"],
            kuv::test::kTestBridgeToken);
  EXPECT_TRUE(responder.take());
}

// ---- legacy-api ---------------------------------------------------------------

TEST_F(HostBridgeTest, InvalidPathsAreRefusedBeforeAnyCheck) {
  auto sim = startSim();
  ASSERT_TRUE(sim);
  // A path is refused when it is missing, empty, a bare slash or has two dots in a row anywhere,
  // so "a..b" fails although it names no parent folder. That last message also has a bad method,
  // and the path error wins.
  for (const json& message :
       {json{{"action", "legacy-api"}}, json{{"action", "legacy-api"}, {"path", ""}},
        json{{"action", "legacy-api"}, {"path", "/"}},
        json{{"action", "legacy-api"}, {"path", ".."}},
        json{{"action", "legacy-api"}, {"path", "/downloads/../status"}},
        json{{"action", "legacy-api"}, {"path", "a..b"}, {"method", "PUT"}}}) {
    EXPECT_EQ(send(message), plainError("Invalid KUV bridge path.")) << message.dump();
  }
  // Not even the handshake was sent, so the path check comes before the look for a running
  // application.
  EXPECT_TRUE(sim->requests().empty());
}

TEST_F(HostBridgeTest, NoLaunchPathsNeverStartTheApplication) {
  for (const std::string path :
       {"status", "/status", "browser-transfer-state", "browser-context", "media-refresh-requests",
        "media-refresh-result", "cloud-transfer-check"}) {
    EXPECT_EQ(send({{"action", "legacy-api"}, {"path", path}, {"allowLaunch", true}}), kNotRunning)
        << path;
  }
  EXPECT_FALSE(install().openerArguments());
}

TEST_F(HostBridgeTest, TwoLeadingSlashesAreNoLongerANoLaunchPath) {
  LaunchResponder responder(install().openerRecord(), HostInstall::simOptions());
  // One leading slash is ignored when the path is compared with the no-launch list, as "/status"
  // shows above. With two the path no longer matches, so the application is launched.
  const json reply = send({{"action", "legacy-api"}, {"path", "//status"}});
  auto sim = responder.take();
  ASSERT_TRUE(sim);
  EXPECT_TRUE(install().openerArguments());
  // Any status will do: its presence proves that the call was relayed after the launch.
  EXPECT_TRUE(reply.contains("httpStatus")) << reply.dump();
}

TEST_F(HostBridgeTest, RelaysThroughThePrivateBridge) {
  auto sim = startSim();
  ASSERT_TRUE(sim);
  struct Row {
    json message;
    std::string method;
    std::string path;
    std::string body;
  };
  // A missing method means GET, and letter case is folded to upper case. bodyJSON is passed on as
  // text without being parsed, which the "not json at all" row relies on.
  const std::vector<Row> rows = {
      {{{"path", "downloads"}}, "GET", "/downloads", ""},
      {{{"path", "/downloads"}, {"method", "post"}, {"bodyJSON", R"({"url":"x"})"}},
       "POST",
       "/downloads",
       R"({"url":"x"})"},
      {{{"path", "media-formats"}, {"method", "pOsT"}, {"bodyJSON", "not json at all"}},
       "POST",
       "/media-formats",
       "not json at all"},
  };
  for (const auto& row : rows) {
    sim->clearRequests();
    json message = row.message;
    message["action"] = "legacy-api";
    const json reply = send(message);
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["httpStatus"], 200);
    EXPECT_EQ(reply["helperVersion"], "2.1");
    EXPECT_EQ(reply["relayedMethod"], row.method);
    EXPECT_EQ(reply["relayedPath"], row.path);
    std::optional<tools::RecordedRequest> relayed;
    // The status check reaches the private side too, so the relayed call is picked out by its
    // path.
    for (const auto& r : sim->requests()) {
      if (r.side == BridgeSide::Private && r.path == row.path) {
        relayed = r;
      }
    }
    ASSERT_TRUE(relayed) << message.dump();
    EXPECT_EQ(relayed->method, row.method);
    EXPECT_EQ(relayed->body, row.body);
    // The public service is a second choice and must stay unused when the private bridge answers.
    EXPECT_EQ(sim->countRequests(BridgeSide::Public, "/v1/legacy-api"), 0u);
  }
}

TEST_F(HostBridgeTest, MethodIsCheckedAfterTheApplication) {
  auto sim = startSim();
  ASSERT_TRUE(sim);
  // An empty method is an error, unlike a missing one, and "GET " isn't trimmed.
  for (const std::string method : {"PUT", "delete", "", "GET "}) {
    sim->clearRequests();
    EXPECT_EQ(send({{"action", "legacy-api"}, {"path", "downloads"}, {"method", method}}),
              plainError("Invalid KUV bridge method."))
        << method;
    // One handshake and no relayed call place the method check between the two, whereas a bad path
    // is refused before any request.
    EXPECT_EQ(sim->countRequests(BridgeSide::Public, "/v1/hello"), 1u) << method;
    EXPECT_EQ(sim->countRequests(BridgeSide::Private, "/downloads"), 0u) << method;
  }
}

TEST_F(HostBridgeTest, RepliesKeepTheBridgesOwnOk) {
  auto sim = startSim();
  ASSERT_TRUE(sim);
  struct Row {
    int status;
    std::string body;
    json expected;
  };
  // An "ok" in the body is kept whatever its type or the status, so a 404 can say true and null
  // stays null. Without one it follows the status: true for 201 and 204, false for 500 and 502.
  // Bodies that aren't JSON objects are dropped. helperVersion is always the host's own, so the
  // "9" becomes "2.1".
  const std::vector<Row> rows = {
      {500, R"({"error":"boom"})", {{"error", "boom"}, {"ok", false}, {"httpStatus", 500}}},
      {404, R"({"ok":true,"helperVersion":"9"})", {{"ok", true}, {"httpStatus", 404}}},
      {200, R"({"ok":null,"n":1})", {{"ok", nullptr}, {"n", 1}, {"httpStatus", 200}}},
      {200, R"({"ok":"yes"})", {{"ok", "yes"}, {"httpStatus", 200}}},
      {204, "", {{"ok", true}, {"httpStatus", 204}}},
      {502, "<html>bad gateway</html>", {{"ok", false}, {"httpStatus", 502}}},
      {201, "[1,2]", {{"ok", true}, {"httpStatus", 201}}},
  };
  for (const auto& row : rows) {
    EndpointOverride override;
    override.status = row.status;
    override.body = row.body;
    sim->setOverride(BridgeSide::Private, "/downloads", override);
    sim->clearRequests();
    // These replies carry no protocolVersion, and the exact comparison would fail if one were
    // added.
    json expected = row.expected;
    expected["helperVersion"] = "2.1";
    EXPECT_EQ(send({{"action", "legacy-api"}, {"path", "downloads"}}), expected) << row.body;
    // Any status is a response: the fallback is not tried.
    EXPECT_EQ(sim->countRequests(BridgeSide::Public, "/v1/legacy-api"), 0u) << row.body;
  }
}

TEST_F(HostBridgeTest, FallsBackToThePublicService) {
  struct Row {
    std::string name;
    bool privateUp;
    bool forceInternal;
  };
  // Two ways to the same route: the private bridge can't be reached, or the message rules it out
  // while it is up.
  for (const Row& row :
       {Row{"private bridge not answering", false, false}, Row{"forceInternal", true, true}}) {
    auto options = HostInstall::simOptions();
    options.startPrivate = row.privateUp;
    auto sim = startSim(options);
    ASSERT_TRUE(sim);
    const json reply = send({{"action", "legacy-api"},
                             {"path", "downloads"},
                             {"method", "POST"},
                             {"bodyJSON", "{\"a\":1}"},
                             {"forceInternal", row.forceInternal},
                             {"requestId", row.name}});
    // The caller gets the same reply fields as from the private route; only the request counts and
    // the trace tell the two apart.
    EXPECT_EQ(reply["ok"], true) << row.name << reply.dump();
    EXPECT_EQ(reply["relayedPath"], "/downloads") << row.name;
    EXPECT_EQ(reply["relayedMethod"], "POST") << row.name;
    EXPECT_EQ(sim->countRequests(BridgeSide::Public, "/v1/legacy-api"), 1u) << row.name;
    EXPECT_EQ(sim->countRequests(BridgeSide::Private, "/downloads"), 0u) << row.name;
    // forceInternal skips the private status check as well, not just the relayed call.
    if (row.forceInternal) {
      EXPECT_EQ(sim->countRequests(BridgeSide::Private, "/status"), 0u);
    }
    sim.reset();
  }
  // The row name served as request id, and the trace writes its spaces as underscores.
  const std::string id1 = "private_bridge_not_answering";
  // "PRIVATE BRIDGE READY" is written for the fallback too, so only route= names the way taken.
  // The forced row has no "NOT READY" line because that bridge was never asked.
  EXPECT_EQ(install().traceEntries(),
            (std::vector<std::string>{
                id1 + " | NATIVE MESSAGE RECEIVED | path=downloads",
                id1 + " | PRIVATE BRIDGE NOT READY | status=couldNotConnect",
                id1 + " | PRIVATE BRIDGE READY | route=18766-fallback",
                "forceInternal | NATIVE MESSAGE RECEIVED | path=downloads",
                "forceInternal | PRIVATE BRIDGE READY | route=18766-fallback",
            }));
}

// Why a route was not taken or did not answer reaches the trace, in words
// that tell a bridge that is not running from one that hangs, answers
// something else, or was never asked.
TEST_F(HostBridgeTest, TheTraceTellsRouteFailuresApart) {
  // Three ways to fail: an answer with an error status, an answer that comes too late for the
  // status check, and a connection that closes without an answer.
  EndpointOverride unavailable;
  unavailable.status = 503;
  EndpointOverride slow;
  slow.delay = std::chrono::milliseconds(1500);
  EndpointOverride dropped;
  dropped.kind = EndpointOverride::Kind::Drop;
  struct Row {
    std::string id;
    bool privateUp;
    bool withToken;
    std::optional<std::pair<std::string, EndpointOverride>> privateOverride;
    std::vector<std::string> lines;  // after "NATIVE MESSAGE RECEIVED"
  };
  // The first four rows fail at the status check and are then relayed through 18766. The last
  // passes that check and loses the call itself on both routes, so it has two failure lines and no
  // route that was ready.
  const std::vector<Row> rows = {
      {"down",
       false,
       true,
       std::nullopt,
       {"PRIVATE BRIDGE NOT READY | status=couldNotConnect",
        "PRIVATE BRIDGE READY | route=18766-fallback"}},
      {"no-token",
       true,
       false,
       std::nullopt,
       {"PRIVATE BRIDGE NOT READY | status=notSent",
        "PRIVATE BRIDGE READY | route=18766-fallback"}},
      {"status-503",
       true,
       true,
       std::pair{std::string("/status"), unavailable},
       {"PRIVATE BRIDGE NOT READY | status=http-503",
        "PRIVATE BRIDGE READY | route=18766-fallback"}},
      {"status-hangs",
       true,
       true,
       std::pair{std::string("/status"), slow},
       {"PRIVATE BRIDGE NOT READY | status=timedOut",
        "PRIVATE BRIDGE READY | route=18766-fallback"}},
      // The override reaches the relayed call on both routes.
      {"call-dropped",
       true,
       true,
       std::pair{std::string("/downloads"), dropped},
       {"BRIDGE ROUTE FAILED | route=18767 failure=connectionLost",
        "BRIDGE ROUTE FAILED | route=18766-fallback failure=connectionLost"}},
  };
  const auto token = install().supportDir() / "bridge-token";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    auto options = HostInstall::simOptions();
    options.startPrivate = row.privateUp;
    auto sim = startSim(options);
    ASSERT_TRUE(sim);
    if (row.privateOverride) {
      sim->setOverride(BridgeSide::Private, row.privateOverride->first,
                       row.privateOverride->second);
    }
    if (!row.withToken) {
      std::filesystem::remove(token);
    }
    // The trace would otherwise still hold the lines of earlier rows. The host keeps running, so
    // it has to create the file again for its next line.
    std::filesystem::remove(install().traceFile());
    const json reply =
        send({{"action", "legacy-api"}, {"path", "downloads"}, {"requestId", row.id}});
    // Only the dropped call ends without any response; the others get a status through the
    // fallback.
    EXPECT_EQ(reply.contains("httpStatus"), row.id != "call-dropped") << reply.dump();
    std::vector<std::string> expected = {row.id + " | NATIVE MESSAGE RECEIVED | path=downloads"};
    for (const auto& line : row.lines) {
      expected.push_back(row.id + " | " + line);
    }
    EXPECT_EQ(install().traceEntries(), expected);
    // Puts back the token that the "no-token" row removed, or the later rows would stop at notSent
    // too.
    writeFile(token, std::string(kuv::test::kTestBridgeToken) + "\n");
    sim.reset();
  }
}

TEST_F(HostBridgeTest, NoResponseOnEitherRoute) {
  auto options = HostInstall::simOptions();
  options.startPrivate = false;
  auto sim = startSim(options);
  ASSERT_TRUE(sim);
  EndpointOverride drop;
  drop.kind = EndpointOverride::Kind::Drop;
  // The private side is down, so the host turns to this call, and dropping it leaves no response
  // at all. An error status here would be relayed as an ordinary reply instead.
  sim->setOverride(BridgeSide::Public, "/v1/legacy-api", drop);
  EXPECT_EQ(send({{"action", "legacy-api"}, {"path", "downloads"}}),
            plainError("KUV internal browser service is not responding."));
}

TEST_F(HostBridgeTest, AwkwardPathsAndHugeBodies) {
  auto sim = startSim();
  ASSERT_TRUE(sim);
  // These characters must stay part of the path: "?" starts no query, "#" cuts nothing off and
  // "%2F" doesn't turn into a slash. "a?b=1#frag" is recorded as "/a?b=1#frag".
  for (const std::string path : {"a?b=1#frag", "sp ace", "downloads/x%2Fy"}) {
    sim->clearRequests();
    const json reply = send({{"action", "legacy-api"}, {"path", path}});
    EXPECT_EQ(reply["httpStatus"], 404) << path << reply.dump();
    // Exactly three requests also mean that the 404 is neither retried nor sent through the public
    // service.
    ASSERT_EQ(sim->requests().size(), 3u) << path;  // hello, status, the call
    EXPECT_EQ(sim->requests().back().path, "/" + path);
  }
  sim->clearRequests();
  // The body is 3,000,000 characters plus 11 around them, 3,000,011 bytes. relayedBodyBytes must
  // match that, so nothing was cut on the way.
  const std::string huge = "{\"blob\":\"" + std::string(3'000'000, 'x') + "\"}";
  const json reply = send(
      {{"action", "legacy-api"}, {"path", "downloads"}, {"method", "POST"}, {"bodyJSON", huge}});
  // Cuts the failure text to 200 characters in case the reply is large.
  EXPECT_EQ(reply["relayedBodyBytes"], huge.size()) << reply.dump().substr(0, 200);
}

// ---- trace ---------------------------------------------------------------------

TEST_F(HostBridgeTest, TraceLinesInOrderRedactedAndPrivate) {
  auto sim = startSim();
  ASSERT_TRUE(sim);
  send({{"action", "wake"}, {"requestId", "w 1"}});
  std::vector<std::string> expected = {"w_1 | NATIVE MESSAGING WAKE | host-received"};

  // The private route is taken only when the bridge's status answers within
  // 0.18 s. A loaded machine or the sanitizer build can miss that; the host
  // then rightly falls back and the trace says that the check timed out. Only
  // such a try is sent again: any other difference still fails the test, and
  // every message must in the end be traced as relayed through 18767.
  const auto relayPrivately = [&](const json& message, const std::string& id,
                                  const std::string& received) {
    // All three lines must match for a try to count as timed out.
    const std::vector<std::string> timedOut = {
        id + " | NATIVE MESSAGE RECEIVED | " + received,
        id + " | PRIVATE BRIDGE NOT READY | status=timedOut",
        id + " | PRIVATE BRIDGE READY | route=18766-fallback",
    };
    // If all five tries time out, the lines added after the loop have no counterpart in the trace
    // and the final comparison fails.
    for (int attempt = 0; attempt < 5; ++attempt) {
      // The trace only grows during this test, so the entries from this index on belong to the
      // message just sent.
      const auto before = install().traceEntries().size();
      send(message);
      const auto entries = install().traceEntries();
      // The form with four iterators compares the lengths too, so a shorter or longer trace is a
      // mismatch and not a read past the end.
      if (!std::equal(entries.begin() + static_cast<std::ptrdiff_t>(before), entries.end(),
                      timedOut.begin(), timedOut.end())) {
        // Success and unexpected results both leave the loop here; the comparison at the end of
        // the test tells them apart.
        break;
      }
      expected.insert(expected.end(), timedOut.begin(), timedOut.end());
    }
    expected.push_back(id + " | NATIVE MESSAGE RECEIVED | " + received);
    expected.push_back(id + " | PRIVATE BRIDGE READY | route=18767");
  };
  relayPrivately({{"action", "legacy-api"}, {"path", "/downloads"}, {"requestId", "r/2"}}, "r_2",
                 "path=/downloads");
  // A message without requestId is traced under "none". The address is replaced by <url> while the
  // words around it stay.
  relayPrivately({{"action", "legacy-api"}, {"path", "x https://evil.example/?t=1 y"}}, "none",
                 "path=x <url> y");
  // The run of 24 letters is replaced as a whole, and the newline becomes a space, which keeps the
  // entry on one line.
  relayPrivately(
      {{"action", "legacy-api"}, {"path", "downloads/" + std::string(24, 'Q') + "\nnext"}}, "none",
      "path=downloads/<redacted> next");
  // The refused path is traced as well, so the line is written before the path check. No route
  // line follows, because nothing was sent.
  send({{"action", "legacy-api"}, {"path", "a/../b"}});
  expected.push_back("none | NATIVE MESSAGE RECEIVED | path=a/../b");
  // This action must leave no line, so nothing is added to expected.
  send({{"action", "option-state-v20"}});
  EXPECT_EQ(install().traceEntries(), expected);
  struct stat st {};
  ASSERT_EQ(::stat(install().traceFile().c_str(), &st), 0);
  // The mask includes the special mode bits, so the file must be readable and writable by its
  // owner and have nothing else set.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(HostBridgeTest, UnusableTraceFolderLeavesTheHostWorking) {
  auto sim = startSim();
  ASSERT_TRUE(sim);
  const auto diagnostics = install().traceFile().parent_path();
  // A plain file where the folder should be makes it impossible to create the trace file inside
  // it.
  writeFile(diagnostics, "a plain file");
  EXPECT_EQ(send({{"action", "bridge-session"}})["bridgeToken"], kuv::test::kTestBridgeToken);
  EXPECT_EQ(send({{"action", "legacy-api"}, {"path", "downloads"}})["httpStatus"], 200);
  // The host must not delete or overwrite what stands in the folder's place.
  EXPECT_EQ(readFile(diagnostics), "a plain file");
}

// ---- launch ---------------------------------------------------------------------

TEST_F(HostBridgeTest, OpenerArgumentsForAKnownBundle) {
  struct Row {
    std::string settings;
    std::vector<std::string> expected;
  };
  const std::string bundle = install().bundle().string();
  // "-g" is added only for a boolean false. The string "false", broken JSON and a missing file all
  // act like true. The empty row writes no settings, so it has to come first, while no file exists
  // yet.
  const std::vector<Row> rows = {
      {"", {bundle}},
      {R"({"bringToFrontOnBrowserDownload": true})", {bundle}},
      {R"({"bringToFrontOnBrowserDownload": false})", {"-g", bundle}},
      {R"({"bringToFrontOnBrowserDownload": "false"})", {bundle}},
      {"garbage {", {bundle}},
  };
  for (const auto& row : rows) {
    // An old record would set off the responder before the opener ran and could be mistaken for
    // this row's arguments.
    std::filesystem::remove(install().openerRecord());
    if (!row.settings.empty()) {
      install().setSettings(row.settings);
    }
    LaunchResponder responder(install().openerRecord(), HostInstall::simOptions());
    EXPECT_EQ(send({{"action", "legacy-api"}, {"path", "downloads"}})["httpStatus"], 200)
        << row.settings;
    // Kept until the end of the row and then destroyed, so the next row again finds no running
    // application.
    auto sim = responder.take();
    EXPECT_EQ(install().openerArguments(), row.expected) << row.settings;
  }
}

TEST_F(HostBridgeTest, SettingsThatCannotBeReadAllowTheLaunch) {
  const auto settings = install().supportDir() / "settings.json";
  struct Row {
    std::string name;
    // Runs inside the loop after the clean-up, so each row starts from an empty place.
    std::function<void()> make;
  };
  // Only a readable object with a boolean false forbids the launch. Whatever can't be read or has
  // another type counts as permission.
  const std::vector<Row> rows = {
      {"directory", [&] { std::filesystem::create_directories(settings); }},
      {"symlink loop",
       [&] {
         // The two links point at each other, so opening the settings fails although the name
         // exists.
         std::filesystem::create_symlink(settings.parent_path() / "loop", settings);
         std::filesystem::create_symlink(settings, settings.parent_path() / "loop");
       }},
      {"not an object", [&] { install().setSettings("[false]"); }},
      {"string false", [&] { install().setSettings(R"({"launchFromBrowser":"false"})"); }},
      {"invalid UTF-8", [&] { install().setSettings("{\"launchFromBrowser\":\"\xff\"}"); }},
  };
  for (const auto& row : rows) {
    // remove_all deletes a link itself and not its target, so the other half of the loop needs its
    // own removal.
    std::filesystem::remove_all(settings);
    std::filesystem::remove(settings.parent_path() / "loop");
    std::filesystem::remove(install().openerRecord());
    row.make();
    LaunchResponder responder(install().openerRecord(), HostInstall::simOptions());
    EXPECT_EQ(send({{"action", "wake"}})["ok"], true) << row.name;
    EXPECT_TRUE(responder.take()) << row.name;
  }
}

TEST_F(HostBridgeTest, OpenerThatNeverExitsIsTerminated) {
  // The application still comes up here, and only the opener hangs. "wake" must then succeed as
  // usual instead of failing or waiting for the opener without end.
  install().setOpener(kuv::test::kStuckOpener);
  LaunchResponder responder(install().openerRecord(), HostInstall::simOptions());
  EXPECT_EQ(send({{"action", "wake"}}),
            stateReply(true, {{"nativeFallback", true}, {"error", ""}}));
  EXPECT_TRUE(responder.take());
  // The text shows that the opener was asked to end with SIGTERM and could still react to it.
  EXPECT_EQ(readFile(install().openerTerminated()), "TERM\n");
}

TEST_F(HostBridgeTest, OnlyTheOpenerBesideTheExecutableRuns) {
  // argv[0] and PATH point elsewhere; the host still runs its own neighbour.
  const auto decoy = root() / "decoy";
  // Sets up a second folder with its own opener and puts it into both argv[0] and PATH, while the
  // program that is really executed stays in the install.
  std::filesystem::create_directories(decoy);
  // "$0" is the script's own path, so running it would leave kuv-open.ran beside it, and the test
  // looks for that file.
  writeFile(decoy / "kuv-open", "#!/bin/sh\ntouch \"$0.ran\"\n", 0755);
  writeFile(decoy / "app-path.txt", install().bundle().string());
  kuv::test::SpawnOptions options;
  options.program = install().hostProgram().string();
  options.argv0 = (decoy / "kuv-native-host").string();
  // The decoy folder comes first in PATH, so a lookup by name would find the wrong opener.
  options.env = {{"HOME", home().string()}, {"PATH", decoy.string() + ":/usr/bin:/bin"}};
  LaunchResponder responder(install().openerRecord(), HostInstall::simOptions());
  // Spawned directly, because send() would start the host through startHost() without these
  // options.
  auto host = kuv::test::Subprocess::spawn(options);
  EXPECT_EQ(exchange(*host, {{"action", "wake"}})["ok"], true);
  EXPECT_TRUE(responder.take());
  EXPECT_FALSE(std::filesystem::exists(decoy / "kuv-open.ran"));
  // app-path.txt beside argv[0] names the bundle here too.
  EXPECT_EQ(install().openerArguments(), std::vector<std::string>{install().bundle().string()});
}

TEST_F(HostBridgeTest, EveryMessageGetsExactlyOneReply) {
  auto sim = startSim();
  ASSERT_TRUE(sim);
  // Uses a host of its own, since its input is closed below and it can serve no further message.
  auto host = install().startHost();
  // Mixes refused, relayed and unknown calls, so a reply that is missing, doubled or out of place
  // shifts the ones after it.
  const std::vector<json> messages = {
      {{"action", "legacy-api"}, {"path", "downloads"}, {"method", "PUT"}},
      {{"action", "legacy-api"}, {"path", ".."}},
      {{"action", "legacy-api"}, {"path", "status"}},
      {{"action", "wake"}},
      {{"action", "bridge-session"}},
      {{"action", "legacy-api"}, {"path", "nope"}},
  };
  std::string all;
  for (const auto& m : messages) {
    // All frames go out in one write, so the host must split them by their length prefix and not
    // by how the bytes arrive.
    all += kuv::test::frame(m.dump());
  }
  ASSERT_TRUE(host->writeStdin(all));
  // End of input tells the host to finish. It must still answer everything it was sent and then
  // exit with 0.
  host->closeStdin();
  // Output is read to its end before waiting for the exit; a host blocked on a full pipe would
  // otherwise never get there.
  std::string rest = host->readAllStdout(std::chrono::seconds(120));
  EXPECT_EQ(host->wait(std::chrono::seconds(60)), 0);
  std::vector<json> replies;
  while (rest.size() >= 4) {
    // Read as unsigned so that a byte from 0x80 up doesn't turn negative and spoil the length.
    const auto* b = reinterpret_cast<const unsigned char*>(rest.data());
    // The length is little-endian: the bytes 2c 01 00 00 give 0x2c + 256 = 300. The top byte is
    // widened first, because shifting an int that far could overflow.
    const size_t n = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<size_t>(b[3]) << 24);
    // Stops at a truncated frame before substr could pass a short text to the parser.
    ASSERT_GE(rest.size(), 4 + n);
    replies.push_back(json::parse(rest.substr(4, n)));
    rest.erase(0, 4 + n);
  }
  // One to three leftover bytes would end the loop as well, so this catches a stray partial frame.
  EXPECT_TRUE(rest.empty());
  ASSERT_EQ(replies.size(), messages.size());
  // The checks go by index, so replies must come in the order of the messages even though some
  // need no request and others several.
  EXPECT_EQ(replies[0]["error"], "Invalid KUV bridge method.");
  EXPECT_EQ(replies[1]["error"], "Invalid KUV bridge path.");
  EXPECT_EQ(replies[2]["relayedPath"], "/status");
  EXPECT_EQ(replies[3]["nativeFallback"], true);
  EXPECT_EQ(replies[4]["bridgeToken"], kuv::test::kTestBridgeToken);
  EXPECT_EQ(replies[5]["httpStatus"], 404);
}

}  // namespace
}  // namespace kuv::host
