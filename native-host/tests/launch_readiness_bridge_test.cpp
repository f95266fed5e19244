// The readiness probes and the bridge repair against the bridge stand-in.
#include <gtest/gtest.h>

#include "native-host/launch_readiness.hpp"
#include "native-host/tests/host_harness.hpp"

namespace kuv::host {
namespace {

using tools::BridgeSide;
using tools::EndpointOverride;

// Counts launches instead of starting anything; the real opener has tests of
// its own and the black-box tests run it through the host.
class CountingOpener final : public platform::AppOpener {
 public:
  void open(const std::vector<std::string>& arguments) override { calls.push_back(arguments); }
  std::vector<std::vector<std::string>> calls;
};

class LaunchReadinessTest : public kuv::test::Sandbox {
 protected:
  // The order matters: the install needs root() and home() from the sandbox, the settings need
  // paths from the install, and the client and the readiness object are built from finished
  // settings.
  void SetUp() override {
    Sandbox::SetUp();
    install_ = std::make_unique<kuv::test::HostInstall>(root(), home());
    settings_.hostVersion = "2.1";
    settings_.appBase = "http://127.0.0.1:18766";
    settings_.legacyBase = "http://127.0.0.1:18767";
    settings_.requiredProtocol = "kuv-prepared-job-v1";
    settings_.requiredBridgeAppVersion = "2.1";
    settings_.homeDirectory = home();
    settings_.programPath = install_->hostProgram().string();
    settings_.runtimeTraceURL = install_->traceFile();
    bridge_ = std::make_unique<BridgeClient>(settings_);
    readiness_ = std::make_unique<LaunchReadiness>(settings_, *bridge_, opener_);
  }

  // Sets status and body only; the other fields of the override keep their defaults.
  static EndpointOverride answer(int status, std::string body) {
    EndpointOverride o;
    o.status = status;
    o.body = std::move(body);
    return o;
  }

  // Members are destroyed in reverse order, so readiness_ goes before the client, opener and
  // settings it was built from.
  HostSettings settings_;
  CountingOpener opener_;
  std::unique_ptr<kuv::test::HostInstall> install_;
  std::unique_ptr<BridgeClient> bridge_;
  std::unique_ptr<LaunchReadiness> readiness_;
};

TEST_F(LaunchReadinessTest, HandshakeMustNameTheExpectedApplication) {
  auto sim = tools::BridgeSim::start(kuv::test::HostInstall::simOptions());
  ASSERT_TRUE(sim);
  EXPECT_TRUE(readiness_->appProcessReady());
  struct Row {
    int status;
    std::string body;
    bool ready;
  };
  // Shared by the first rows so that only the status or the "ok" value differs between them.
  const std::string good = R"("protocolVersion":"kuv-prepared-job-v1","appVersion":"2.1")";
  // Only status 200 with a boolean true and both strings matching exactly counts as ready. The
  // string "true", the number 1 and an appVersion given as the number 2.1 all fail.
  const std::vector<Row> rows = {
      {200, "{\"ok\":true," + good + "}", true},
      {201, "{\"ok\":true," + good + "}", false},
      {200, "{\"ok\":\"true\"," + good + "}", false},
      {200, "{\"ok\":1," + good + "}", false},
      {200, R"({"ok":true,"protocolVersion":"kuv-prepared-job-v1","appVersion":"2.0"})", false},
      {200, R"({"ok":true,"protocolVersion":"kuv-prepared-job-v1","appVersion":2.1})", false},
      {200, R"({"ok":true,"appVersion":"2.1"})", false},
      {200, "not json", false},
  };
  for (const auto& row : rows) {
    sim->setOverride(BridgeSide::Public, "/v1/hello", answer(row.status, row.body));
    EXPECT_EQ(readiness_->appProcessReady(0.8), row.ready) << row.status << " " << row.body;
  }
}

TEST_F(LaunchReadinessTest, PrivateBridgeMustAnswerOnItsPort) {
  auto sim = tools::BridgeSim::start(kuv::test::HostInstall::simOptions());
  ASSERT_TRUE(sim);
  const std::string proto = R"("ok":true,"protocolVersion":"kuv-prepared-job-v1")";
  // The port is compared as a number, so 18767.0 passes, but the string "18767" doesn't. A missing
  // port is a failure, not a default.
  const std::vector<std::pair<std::string, bool>> rows = {
      {"{" + proto + ",\"nativePort\":18767}", true},
      {"{" + proto + ",\"nativePort\":18767.0}", true},
      {"{" + proto + ",\"nativePort\":18766}", false},
      {"{" + proto + ",\"nativePort\":\"18767\"}", false},
      {"{" + proto + "}", false},
      {R"({"ok":true,"protocolVersion":"v0","nativePort":18767})", false},
      {R"({"ok":false,"protocolVersion":"kuv-prepared-job-v1","nativePort":18767})", false},
  };
  for (const auto& [body, ready] : rows) {
    sim->setOverride(BridgeSide::Private, "/status", answer(200, body));
    EXPECT_EQ(readiness_->expectedKUVReady(0.25).ready, ready) << body;
  }
  std::filesystem::remove(install_->supportDir() / "bridge-token");
  sim->clearOverrides();
  sim->clearRequests();
  EXPECT_FALSE(readiness_->expectedKUVReady(0.25)) << "no token, nothing sent";
  EXPECT_EQ(sim->countRequests(BridgeSide::Private, "/status"), 0u);
}

TEST_F(LaunchReadinessTest, RepairBringsThePrivateBridgeUp) {
  auto options = kuv::test::HostInstall::simOptions();
  // With the private side down the first check has to fail, so the later success can only come
  // from the single restart request that the repair sends.
  options.startPrivate = false;
  options.privateDelay = std::chrono::milliseconds(300);
  auto sim = tools::BridgeSim::start(options);
  ASSERT_TRUE(sim);
  EXPECT_FALSE(readiness_->expectedKUVReady(0.25));
  EXPECT_TRUE(readiness_->repairRunningKUVBridge());
  EXPECT_EQ(sim->countRequests(BridgeSide::Public, "/v1/restart-browser-bridge"), 1u);
  EXPECT_TRUE(readiness_->expectedKUVReady(0.25));
}

TEST_F(LaunchReadinessTest, RepairGivesUpOnAnUnusableRestart) {
  auto sim = tools::BridgeSim::start(kuv::test::HostInstall::simOptions());
  ASSERT_TRUE(sim);
  struct Row {
    std::string name;
    std::string hello;
    int restartStatus;
    std::string restartBody;
    size_t restarts;
  };
  // Status and body must both be good: a 500 with "ok" true fails just as a 200 with "ok" false
  // does, and a 204 has no body to confirm anything.
  const std::vector<Row> rows = {
      {"restart 204 without body", "", 204, "", 1},
      {"restart ok false", "", 200, R"({"ok":false})", 1},
      {"restart 500 ok true", "", 500, R"({"ok":true})", 1},
      {"hello not ok", R"({"ok":false})", 200, R"({"ok":true})", 0},
  };
  for (const auto& row : rows) {
    // Without this a hello override or the request counts of one row would carry over into the
    // next.
    sim->clearOverrides();
    sim->clearRequests();
    if (!row.hello.empty()) {
      sim->setOverride(BridgeSide::Public, "/v1/hello", answer(200, row.hello));
    }
    sim->setOverride(BridgeSide::Public, "/v1/restart-browser-bridge",
                     answer(row.restartStatus, row.restartBody));
    EXPECT_FALSE(readiness_->repairRunningKUVBridge()) << row.name;
    EXPECT_EQ(sim->countRequests(BridgeSide::Public, "/v1/restart-browser-bridge"), row.restarts)
        << row.name;
    // After a refused restart the repair returns without asking the private bridge whether it came
    // up.
    EXPECT_EQ(sim->countRequests(BridgeSide::Private, "/status"), 0u) << row.name << ": no polling";
  }
  // The repair's handshake checks neither protocol nor version.
  sim->clearOverrides();
  sim->setOverride(BridgeSide::Public, "/v1/hello", answer(200, R"({"ok":true})"));
  EXPECT_TRUE(readiness_->repairRunningKUVBridge());
}

TEST_F(LaunchReadinessTest, EnsureDoesNotLaunchARunningApplication) {
  auto sim = tools::BridgeSim::start(kuv::test::HostInstall::simOptions());
  ASSERT_TRUE(sim);
  // The first handshake succeeds, so one request is enough and the opener isn't reached.
  EXPECT_TRUE(readiness_->ensureKUVProcessReady());
  EXPECT_TRUE(opener_.calls.empty());
  EXPECT_EQ(sim->countRequests(BridgeSide::Public, "/v1/hello"), 1u);
}

}  // namespace
}  // namespace kuv::host
