// "hello", "prepared-job" and "resolve-media" through the real kuv-native-host
// against the embedded bridge stand-in.
#include <gtest/gtest.h>

#include <functional>

#include "native-host/tests/bridge_host.hpp"

namespace kuv::test {
namespace {

using nlohmann::json;
using tools::BridgeSide;
using tools::EndpointOverride;

constexpr const char* kVersionsMustMatch = "KUV Companion and native host versions must match.";
constexpr const char* kOpenKuv = "Open KUV to download this media.";
// Job messages use this one text for a wrong version, a missing version and a missing job.
constexpr const char* kInvalidJob = "Invalid prepared KUV job.";
// What "resolve-media" reports when no answer comes, where "prepared-job" uses kOpenKuv.
constexpr const char* kNotInTime = "KUV could not prepare this media in time.";

// Replaces the service's answer with a fixed one. The status and content type are free, so error
// codes and non-JSON bodies can be tried too.
EndpointOverride answer(int status, const std::string& body,
                        const std::string& contentType = "application/json") {
  EndpointOverride o;
  o.status = status;
  o.body = body;
  o.contentType = contentType;
  return o;
}

// The request still reaches the service and is counted, but no answer follows, unlike an error
// status.
EndpointOverride dropped() {
  EndpointOverride o;
  o.kind = EndpointOverride::Kind::Drop;
  return o;
}

class HandshakeJobTest : public BridgeHostTest {};

// The version is compared before the service is asked, which is why the mismatch cases expect 0
// calls. After that only a 200 is relayed; 204, 500 and a dropped connection give the same error.
TEST_F(HandshakeJobTest, HelloRepliesByVersionAndServiceAnswer) {
  const struct {
    const char* name;
    json message;
    // When empty, the simulator gives its own regular answer.
    std::optional<EndpointOverride> service;
    // A function and not a fixed value, because the session token in a regular answer cannot be
    // known beforehand.
    std::function<void(const json&)> check;
    size_t calls;
  } cases[] = {
      {"other version", hello("2.0"), std::nullopt,
       [](const json& r) { EXPECT_EQ(r, plainError(kVersionsMustMatch)); }, 0},
      {"no version", hello(std::nullopt), std::nullopt,
       [](const json& r) { EXPECT_EQ(r, plainError(kVersionsMustMatch)); }, 0},
      {"empty version", hello(""), std::nullopt,
       [](const json& r) { EXPECT_EQ(r, plainError(kVersionsMustMatch)); }, 0},
      {"service answers", hello(), std::nullopt,
       [](const json& r) {
         EXPECT_EQ(r["ok"], true);
         EXPECT_EQ(r["protocolVersion"], "kuv-prepared-job-v1");
         EXPECT_EQ(r["appVersion"], "2.1");
         EXPECT_TRUE(r["sessionToken"].is_string());
         EXPECT_EQ(r["helperVersion"], "2.1");
         EXPECT_FALSE(r.contains("httpStatus"));
         // The service's four fields plus helperVersion. The status is not added here, whereas job
         // replies do carry httpStatus.
         EXPECT_EQ(r.size(), 5u);
       },
       1},
      {"not an object", hello(), answer(200, "[1,2,3]"),
       [](const json& r) {
         // A body that is not a JSON object contributes nothing, so the reply has no "ok" at all,
         // not even false.
         EXPECT_EQ(r, json({{"helperVersion", "2.1"}}));
       },
       1},
      {"HTML", hello(), answer(200, "<html><body>KUV</body></html>", "text/html"),
       [](const json& r) {
         EXPECT_EQ(r, json({{"helperVersion", "2.1"}}));
       },
       1},
      {"own helperVersion", hello(), answer(200, R"({"helperVersion":"9.9","x":[1],"ok":"yes"})"),
       [](const json& r) {
         // The host's own helperVersion replaces the service's "9.9", while the other fields pass
         // unchanged, even an "ok" that is not a boolean.
         EXPECT_EQ(r, json::parse(R"({"helperVersion":"2.1","x":[1],"ok":"yes"})"));
       },
       1},
      {"status 204", hello(), answer(204, ""),
       [](const json& r) { EXPECT_EQ(r, plainError(kOpenKuv)); }, 1},
      {"status 500", hello(), answer(500, R"({"ok":true})"),
       [](const json& r) { EXPECT_EQ(r, plainError(kOpenKuv)); }, 1},
      {"dropped", hello(), dropped(), [](const json& r) { EXPECT_EQ(r, plainError(kOpenKuv)); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim->clearOverrides();
    sim->clearRequests();
    if (c.service) sim->setOverride(BridgeSide::Public, "/v1/hello", *c.service);
    const auto reply = exchange(c.message);
    ASSERT_TRUE(reply.has_value());
    c.check(*reply);
    EXPECT_EQ(sim->countRequests(BridgeSide::Public, "/v1/hello"), c.calls);
  }
  // The record is cleared for each case, so this is the request of the last one, which was
  // recorded although its connection was dropped.
  const auto seen = sim->requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().method, "GET");
  EXPECT_EQ(seen.back().header("User-Agent"), "KUV-NativeHost/2.1");
  EXPECT_EQ(seen.back().header("X-KUV-Bootstrap"), kBridgeCapability);
  EXPECT_TRUE(endsCleanly());
  EXPECT_FALSE(leakedSecrets());
}

TEST_F(HandshakeJobTest, JobMessagesRelayTheServiceAnswerWithItsStatus) {
  // The message type is also the last part of the service path, for example "/v1/resolve-media".
  // Both types share one table and differ only in the text for no answer.
  for (const std::string type : {"prepared-job", "resolve-media"}) {
    const std::string path = "/v1/" + type;
    const char* noAnswer = type == "prepared-job" ? kOpenKuv : kNotInTime;
    const struct {
      const char* name;
      json message;
      std::optional<EndpointOverride> service;
      // A null entry marks the regular answer, where only the main fields are compared.
      json expected;  // null: checked separately
      size_t calls;
    } cases[] = {
        {"other version", jobMessage(type, "2.0"), std::nullopt, plainError(kInvalidJob), 0},
        {"no version", jobMessage(type, std::nullopt), std::nullopt, plainError(kInvalidJob), 0},
        {"no job", jobMessage(type, "2.1", false), std::nullopt, plainError(kInvalidJob), 0},
        {"service answers", jobMessage(type), std::nullopt, nullptr, 1},
        {"no ok of ours", jobMessage(type), answer(202, R"({"queued":true})"),
         json({{"queued", true}, {"helperVersion", "2.1"}, {"httpStatus", 202}}), 1},
        {"500 relayed like 200", jobMessage(type), answer(500, R"({"ok":false,"error":"busy"})"),
         json({{"ok", false}, {"error", "busy"}, {"helperVersion", "2.1"}, {"httpStatus", 500}}),
         1},
        {"HTML 500", jobMessage(type), answer(500, "<html>oops</html>", "text/html"),
         json({{"helperVersion", "2.1"}, {"httpStatus", 500}}), 1},
        {"own httpStatus replaced", jobMessage(type), answer(200, R"({"httpStatus":"x"})"),
         json({{"helperVersion", "2.1"}, {"httpStatus", 200}}), 1},
        {"dropped", jobMessage(type), dropped(), plainError(noAnswer), 1},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(type + ": " + c.name);
      sim->clearOverrides();
      sim->clearRequests();
      if (c.service) sim->setOverride(BridgeSide::Public, path, *c.service);
      const auto reply = exchange(c.message);
      ASSERT_TRUE(reply.has_value());
      if (c.expected.is_null()) {
        EXPECT_EQ((*reply)["ok"], true);
        EXPECT_EQ((*reply)["httpStatus"], 200);
        EXPECT_EQ((*reply)["helperVersion"], "2.1");
      } else {
        EXPECT_EQ(*reply, c.expected);
      }
      // Stops the test on a wrong count, because the block below takes the last recorded request
      // and must not do so on an empty list.
      ASSERT_EQ(sim->countRequests(BridgeSide::Public, path), c.calls);
      if (c.calls == 1) {
        const auto seen = sim->requests().back();
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.header("Content-Type"), "application/json");
        // Only the "job" object is forwarded; the message's type and extensionVersion stay behind.
        EXPECT_EQ(json::parse(seen.body), preparedJob());
      }
    }
  }
  EXPECT_TRUE(endsCleanly());
  EXPECT_FALSE(leakedSecrets());
}

TEST_F(HandshakeJobTest, WithoutTheServiceEveryMessageStillGetsItsReply) {
  // Done before the first exchange(), which is what starts the host, so the host never sees a
  // running service.
  sim.reset();  // both ports refuse
  EXPECT_EQ(exchange(hello()), plainError(kOpenKuv));
  EXPECT_EQ(exchange(jobMessage("prepared-job")), plainError(kOpenKuv));
  EXPECT_EQ(exchange(jobMessage("resolve-media")), plainError(kNotInTime));
  EXPECT_TRUE(endsCleanly());
}

TEST_F(HandshakeJobTest, WithoutCredentialsNothingIsSent) {
  std::filesystem::remove(root() / "KUV.app/Contents/Resources/kuv-bootstrap-capability.txt");
  EXPECT_EQ(exchange(hello()), plainError(kOpenKuv));
  EXPECT_EQ(exchange(jobMessage("prepared-job")), plainError(kOpenKuv));
  // Covers both messages above: without a capability the host gives the usual "no answer" reply
  // but makes no call.
  EXPECT_TRUE(sim->requests().empty());
  // Read afresh: once the capability is back, the same host gets through.
  writeFile(root() / "KUV.app/Contents/Resources/kuv-bootstrap-capability.txt", kBridgeCapability);
  EXPECT_EQ((*exchange(hello()))["ok"], true);
  EXPECT_TRUE(endsCleanly());
}

TEST_F(HandshakeJobTest, AnEmptyHostVersionMatchesOnlyAnEmptyExtensionVersion) {
  // Must come before the first exchange(), since the host takes its version when it starts. An
  // unreadable property list leaves that version empty.
  writeFile(root() / "KUV.app/Contents/Info.plist", "not a property list");
  const json empty = {{"ok", false}, {"helperVersion", ""}, {"error", kVersionsMustMatch}};
  // A missing extensionVersion is not the same as an empty one: it is refused even though the
  // host's version is empty.
  EXPECT_EQ(exchange(hello(std::nullopt)), empty);
  EXPECT_EQ(exchange(hello("2.1")), empty);
  // Two empty strings count as equal, so this message goes on to the service.
  const auto reply = exchange(hello(""));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["ok"], true);
  EXPECT_EQ((*reply)["helperVersion"], "");
  EXPECT_EQ(sim->requests().back().header("User-Agent"), "KUV-NativeHost/");
  EXPECT_TRUE(endsCleanly());
}

// The version is pinned when the browser starts the host, and the first
// message that needs the application moves the connection to the bridge half.
// A bundle updated in between must not change the version within the
// connection; the next connection pins the new one.
TEST_F(HandshakeJobTest, AConnectionKeepsTheVersionPinnedAtItsStart) {
  const json unknown = {{"type", "none"}};
  // This exchange also starts the host, so it has to come before the property list is rewritten.
  EXPECT_EQ(exchange(unknown), plainError("Unknown KUV native message."));  // pinned "2.1"
  writeFile(root() / "KUV.app/Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>CFBundleShortVersionString</key><string>2.2</string></dict></plist>\n");

  const auto reply = exchange(hello("2.1"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["ok"], true) << reply->dump();
  EXPECT_EQ((*reply)["helperVersion"], "2.1");
  // Exactly one request: the unknown message was answered without asking the service, and only the
  // hello reached it.
  ASSERT_EQ(sim->requests().size(), 1u);
  EXPECT_EQ(sim->requests().back().header("User-Agent"), "KUV-NativeHost/2.1");
  // The bundle on disk already says 2.2, but this connection still compares with 2.1.
  EXPECT_EQ(exchange(hello("2.2")), plainError(kVersionsMustMatch));
  EXPECT_EQ(exchange(unknown), plainError("Unknown KUV native message."));
  EXPECT_TRUE(endsCleanly());

  // Dropping the old process makes the next exchange() start a new one, which reads the rewritten
  // property list and so accepts 2.2.
  host.reset();
  const auto next = exchange(hello("2.2"));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ((*next)["ok"], true) << next->dump();
  EXPECT_EQ((*next)["helperVersion"], "2.2");
  EXPECT_TRUE(endsCleanly());
}

}  // namespace
}  // namespace kuv::test
