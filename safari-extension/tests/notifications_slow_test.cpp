// A notification service that takes a notification and never answers: the
// host gives up after its bounded wait, answers that message once, and goes
// on with the next one. Slow because the wait is the real one.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "safari-extension/tests/notification_bus.hpp"

namespace {

using nlohmann::json;

class NotificationsOnBusSlow : public kuv::test::NotificationBusSandbox {};

TEST_F(NotificationsOnBusSlow, AServiceThatNeverAnswersStillGetsOneReplyPerMessage) {
  const auto address = startBus();
  ASSERT_TRUE(address);
  ASSERT_TRUE(startServer(*address, ServerMode::silent));
  auto host = startHostOnBus(address);
  const auto replies =
      exchangeBurst(*host, {{{"action", kuv::test::kNotifyAction}, {"title", "Never shown"}},
                            {{"action", "kuv-safari-zip-abort"}, {"transferId", "none"}}});
  ASSERT_EQ(replies.size(), 2U);
  EXPECT_EQ(replies[0], failure("The desktop notification service did not answer in time."));
  EXPECT_EQ(replies[1], json({{"ok", true}}));
  expectCleanEnd(*host);
  const auto calls = recordedCalls();
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0]["summary"], "Never shown");
}

}  // namespace
