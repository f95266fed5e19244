// Time-outs and a misbehaving service, through the real kuv-native-host: every
// message is answered once, with the reply for "no answer", and the next
// message is served as usual.
#include <gtest/gtest.h>

#include "native-host/tests/bridge_host.hpp"

namespace kuv::test {
namespace {

using nlohmann::json;
using tools::BridgeSide;
using tools::EndpointOverride;

// Expected for "hello" and "prepared-job" alike when the service gives no complete answer.
constexpr const char* kOpenKuv = "Open KUV to download this media.";

class HandshakeJobSlowTest : public BridgeHostTest {};

TEST_F(HandshakeJobSlowTest, EachJobMessageWaitsForItsOwnTimeOut) {
  EndpointOverride slow;
  // Chosen to lie between two limits: 6.5 s is too long for "prepared-job" but well within the 30
  // s of "resolve-media", so the same delay gives an error for one and a normal reply for the
  // other.
  slow.delay = std::chrono::milliseconds(6500);
  sim->setOverride(BridgeSide::Public, "/v1/prepared-job", slow);
  sim->setOverride(BridgeSide::Public, "/v1/resolve-media", slow);

  EXPECT_EQ(exchange(jobMessage("prepared-job")), plainError(kOpenKuv));
  EXPECT_EQ((*exchange(hello()))["ok"], true);                  // the next message is served
  const auto resolved = exchange(jobMessage("resolve-media"));  // allowed 30 s
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ((*resolved)["ok"], true);
  EXPECT_EQ((*resolved)["httpStatus"], 200);
  EXPECT_TRUE(endsCleanly());
}

TEST_F(HandshakeJobSlowTest, AMisbehavingServiceNeverHoldsTheHostUp) {
  auto behaviour = [](EndpointOverride::Kind kind) {
    EndpointOverride o;
    o.kind = kind;
    return o;
  };
  EndpointOverride hang;
  // Longer than the 90 s that exchange() waits for a reply, so a host that sat out the delay would
  // fail the test.
  hang.delay = std::chrono::seconds(120);
  EndpointOverride garbage;
  // The length of 14 is needed because the text starts with a zero byte; without it the string
  // would be empty.
  garbage.body = std::string("\x00\xff\xfe not json {", 14);
  garbage.contentType = "application/octet-stream";
  EndpointOverride html;
  html.body = "<!DOCTYPE html><html><body>Starting...</body></html>";
  html.contentType = "text/html";

  // Two outcomes: when no complete answer arrives the reply is the error, while a complete 200
  // with an unreadable body yields only the fields the host adds itself.
  const struct {
    const char* name;
    EndpointOverride service;
    json helloReply;
    json jobReply;
  } cases[] = {
      {"hangs", hang, plainError(kOpenKuv), plainError(kOpenKuv)},
      {"resets", behaviour(EndpointOverride::Kind::Drop), plainError(kOpenKuv),
       plainError(kOpenKuv)},
      {"100 MiB body", behaviour(EndpointOverride::Kind::HugeBody), plainError(kOpenKuv),
       plainError(kOpenKuv)},
      {"endless chunked body", behaviour(EndpointOverride::Kind::EndlessChunked),
       plainError(kOpenKuv), plainError(kOpenKuv)},
      {"garbage", garbage, json{{"helperVersion", "2.1"}},
       json{{"helperVersion", "2.1"}, {"httpStatus", 200}}},
      {"HTML", html, json{{"helperVersion", "2.1"}},
       json{{"helperVersion", "2.1"}, {"httpStatus", 200}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim->clearOverrides();
    sim->setOverride(BridgeSide::Public, "/v1/hello", c.service);
    sim->setOverride(BridgeSide::Public, "/v1/prepared-job", c.service);
    EXPECT_EQ(exchange(hello()), c.helloReply);
    EXPECT_EQ(exchange(jobMessage("prepared-job")), c.jobReply);
    // Back to normal answers, to show that the same host process has recovered before the next
    // case.
    sim->clearOverrides();
    const auto next = exchange(hello());
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ((*next)["ok"], true);
  }
  EXPECT_TRUE(endsCleanly());
  // Checked after the host has ended, so its last error output is included.
  EXPECT_FALSE(leakedSecrets());
}

}  // namespace
}  // namespace kuv::test
