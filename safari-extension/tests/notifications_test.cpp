// Desktop notifications: kuv-extension-host driven as a browser drives it
// against a recording notification service on a private session bus, and
// the permission chain of the handler against a notification center double
// (the desktop never asks the user, so only a double can decline).
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/notification_center.hpp"
#include "safari-extension/extension_context.hpp"
#include "safari-extension/extension_services.hpp"
#include "safari-extension/post_notification.hpp"
#include "safari-extension/safari_web_extension_handler.hpp"
#include "safari-extension/tests/notification_bus.hpp"

namespace {

using kuv::platform::NotificationAuthorization;
using kuv::platform::NotificationCenter;
using kuv::platform::NotificationContent;
using kuv::test::kDisabledText;
using kuv::test::kNotifyAction;
using nlohmann::json;

const std::regex kIdentifier(
    "kuv-safari-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");

json notify(json fields = json::object()) {
  fields["action"] = kNotifyAction;
  return fields;
}

// ---------------------------------------------------------------------------
// Through the host, on a private session bus.

class NotificationsOnBus : public kuv::test::NotificationBusSandbox {};

struct Shown {
  std::string title;
  std::string body;
  bool sound;
};

TEST_F(NotificationsOnBus, EachMessageBecomesOneNewNotificationWithItsTextsAndSound) {
  const auto address = startBus();
  ASSERT_TRUE(address);
  ASSERT_TRUE(startServer(*address));

  const std::vector<std::pair<json, Shown>> cases = {
      {notify(), {"KUV Images", "Download completed.", true}},
      {notify({{"title", "Gallery saved"},
               {"message", "12 images are in Downloads."},
               {"sound", false}}),
       {"Gallery saved", "12 images are in Downloads.", false}},
      // Members of the wrong type count as absent.
      {notify({{"title", 5}, {"message", nullptr}, {"sound", "false"}}),
       {"KUV Images", "Download completed.", true}},
      {notify({{"title", json::array({"x"})}, {"message", {{"text", "y"}}}, {"sound", 0}}),
       {"KUV Images", "Download completed.", true}},
      // Empty texts are shown as given.
      {notify({{"title", ""}, {"message", ""}, {"sound", true}}), {"", "", true}},
      // A service without "body-markup" gets the text untouched.
      {notify({{"title", "A < B & C"}, {"message", "<b>not bold</b> & \"done\""}}),
       {"A < B & C", "<b>not bold</b> & \"done\"", true}},
  };
  // Another action between each pair shows that every reply lands on its own
  // message.
  std::vector<json> messages;
  for (const auto& [message, shown] : cases) {
    messages.push_back(message);
    messages.push_back({{"action", "kuv-safari-nothing"}});
  }
  auto host = startHostOnBus(address);
  const auto replies = exchangeBurst(*host, messages);
  ASSERT_EQ(replies.size(), messages.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(replies[2 * i], json({{"ok", true}})) << cases[i].first;
    EXPECT_EQ(replies[2 * i + 1], failure("Unsupported Safari native action: kuv-safari-nothing"));
  }
  expectCleanEnd(*host);

  const auto calls = recordedCalls();
  ASSERT_EQ(calls.size(), cases.size());
  std::set<std::string> identifiers;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const json& call = calls[i];
    const Shown& want = cases[i].second;
    SCOPED_TRACE(call.dump());
    EXPECT_EQ(call["appName"], "KUV");
    EXPECT_EQ(call["replacesId"], 0);
    EXPECT_EQ(call["appIcon"], "");
    EXPECT_EQ(call["summary"], want.title);
    EXPECT_EQ(call["body"], want.body);
    EXPECT_EQ(call["actions"], json::array());
    EXPECT_EQ(call["expireTimeout"], -1);
    const std::string identifier = call["hints"].value("x-kuv-identifier", "");
    EXPECT_TRUE(std::regex_match(identifier, kIdentifier)) << identifier;
    identifiers.insert(identifier);
    json hints = {{"x-kuv-identifier", identifier}};
    if (want.sound) {
      hints["sound-name"] = "message-new-instant";
    } else {
      hints["suppress-sound"] = true;
    }
    EXPECT_EQ(call["hints"], hints);
  }
  EXPECT_EQ(identifiers.size(), cases.size());
}

// A NUL would end the text on its way to the service, which would show the
// rest of it silently missing: such a notification is refused and nothing
// reaches the service.
TEST_F(NotificationsOnBus, TextsHoldingANulAreRefused) {
  const auto address = startBus();
  ASSERT_TRUE(address);
  ASSERT_TRUE(startServer(*address));
  const std::string nul(1, '\0');
  const std::vector<json> messages = {
      notify({{"title", "Saved" + nul + " and more"}}),
      notify({{"message", "Saved." + nul}}),
      notify({{"title", nul}, {"message", nul}, {"sound", false}}),
  };
  auto host = startHostOnBus(address);
  for (const auto& message : messages) {
    EXPECT_EQ(exchange(*host, message),
              failure("KUV cannot show a notification whose title or message contains a NUL "
                      "character."))
        << message;
  }
  EXPECT_EQ(exchange(*host, notify({{"title", "after"}})), json({{"ok", true}}));
  expectCleanEnd(*host);
  const auto calls = recordedCalls();
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0]["summary"], "after");
}

TEST_F(NotificationsOnBus, AServiceThatReadsMarkupGetsTheBodyEscaped) {
  const auto address = startBus();
  ASSERT_TRUE(address);
  ASSERT_TRUE(startServer(*address, ServerMode::answer, "body,body-markup,sound"));
  auto host = startHostOnBus(address);
  EXPECT_EQ(exchange(*host, notify({{"title", "<Saved> & done"},
                                    {"message", "<b>3</b> files & 1 <i>folder</i>"}})),
            json({{"ok", true}}));
  expectCleanEnd(*host);
  const auto calls = recordedCalls();
  ASSERT_EQ(calls.size(), 1U);
  // The summary is plain text in every service; only the body is escaped.
  EXPECT_EQ(calls[0]["summary"], "<Saved> & done");
  EXPECT_EQ(calls[0]["body"], "&lt;b&gt;3&lt;/b&gt; files &amp; 1 &lt;i&gt;folder&lt;/i&gt;");
}

TEST_F(NotificationsOnBus, WithoutABusTheNotificationsAreDisabled) {
  const auto nowhere = (root() / "no-such-bus").string();
  struct Case {
    std::string name;
    std::vector<std::string> wrapper;
  };
  const std::vector<Case> cases = {
      {"no address, empty runtime directory",
       {"/usr/bin/env", "XDG_RUNTIME_DIR=" + runtimeDir().string()}},
      {"no address, no runtime directory", {"/usr/bin/env", "-u", "XDG_RUNTIME_DIR"}},
      {"a socket that does not exist",
       {"/usr/bin/env", "XDG_RUNTIME_DIR=" + runtimeDir().string(),
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + nowhere}},
      {"an address that is none",
       {"/usr/bin/env", "XDG_RUNTIME_DIR=" + runtimeDir().string(),
        "DBUS_SESSION_BUS_ADDRESS=not a bus address"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = startHost(c.wrapper);
    const auto replies =
        exchangeBurst(*host, {notify(), notify({{"sound", false}}), {{"action", "x"}}});
    EXPECT_EQ(replies, std::vector<json>({failure(kDisabledText), failure(kDisabledText),
                                          failure("Unsupported Safari native action: x")}));
    expectCleanEnd(*host);
  }
}

TEST_F(NotificationsOnBus, ABusWithoutTheServiceIsDisabledUntilOneAppears) {
  const auto address = startBus();
  ASSERT_TRUE(address);
  auto host = startHostOnBus(address);
  EXPECT_EQ(exchange(*host, notify()), failure(kDisabledText));
  // Nothing is remembered between messages: a service started meanwhile is
  // used at once.
  ASSERT_TRUE(startServer(*address));
  EXPECT_EQ(exchange(*host, notify({{"title", "Later"}})), json({{"ok", true}}));
  expectCleanEnd(*host);
  const auto calls = recordedCalls();
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0]["summary"], "Later");
}

TEST_F(NotificationsOnBus, AServiceTheBusCanStartCounts) {
  const auto services = root() / "services";
  writeActivatableService(services);
  const auto address = startBus({services});
  ASSERT_TRUE(address);
  auto host = startHostOnBus(address);
  EXPECT_EQ(exchange(*host, notify({{"message", "Started on demand."}})), json({{"ok", true}}));
  expectCleanEnd(*host);
  const auto calls = recordedCalls();
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0]["body"], "Started on demand.");
}

TEST_F(NotificationsOnBus, AServiceThatRefusesIsReportedWithItsReason) {
  const auto address = startBus();
  ASSERT_TRUE(address);
  ASSERT_TRUE(startServer(*address, ServerMode::error));
  auto host = startHostOnBus(address);
  const auto refused = failure(
      "The desktop notification service could not show the notification: Too many "
      "notifications are waiting.");
  EXPECT_EQ(exchangeBurst(*host, {notify(), notify({{"sound", false}})}),
            std::vector<json>({refused, refused}));
  expectCleanEnd(*host);
  EXPECT_EQ(recordedCalls().size(), 2U);
}

// ---------------------------------------------------------------------------
// The handler against a notification center double. Completions wait in the
// double until the test lets them run, so a handler can be dropped between
// any two of them.

class FakeCenter final : public NotificationCenter {
 public:
  NotificationAuthorization status = NotificationAuthorization::notDetermined;
  bool userGrants = true;
  ErrorText requestError;
  ErrorText addError;

  std::vector<std::pair<bool, bool>> requests;  // (alert, sound) of every request
  std::vector<NotificationContent> added;

  void getAuthorizationStatus(std::function<void(NotificationAuthorization)> completion) override {
    pending_.push_back([this, completion = std::move(completion)] { completion(status); });
  }
  void requestAuthorization(bool alert, bool sound,
                            std::function<void(bool, ErrorText)> completion) override {
    requests.emplace_back(alert, sound);
    pending_.push_back([this, completion = std::move(completion)] {
      if (!requestError) {
        // The desktop remembers the user's answer, as the real one does.
        status =
            userGrants ? NotificationAuthorization::authorized : NotificationAuthorization::denied;
      }
      completion(userGrants && !requestError, requestError);
    });
  }
  void add(NotificationContent content, std::function<void(ErrorText)> completion) override {
    added.push_back(std::move(content));
    pending_.push_back([this, completion = std::move(completion)] { completion(addError); });
  }

  // Runs the next waiting completion; false when none waits.
  bool step() {
    if (pending_.empty()) {
      return false;
    }
    auto next = std::move(pending_.front());
    pending_.pop_front();
    next();
    return true;
  }
  void drain() {
    while (step()) {
    }
  }

 private:
  std::deque<std::function<void()>> pending_;
};

class PostNotification : public ::testing::Test {
 protected:
  // Hands one message to postNotification on a fresh handler, which the
  // caller may drop.
  kuv::test::RecordedRequest begin(
      const json& message, std::shared_ptr<kuv::extension::SafariWebExtensionHandler>& handler) {
    kuv::test::RecordedRequest r(message);
    handler = std::make_shared<kuv::extension::SafariWebExtensionHandler>(services_);
    kuv::extension::postNotification(handler, message, r.context);
    return r;
  }

  // A whole request with the handler kept until every completion has run.
  json answer(const json& message) {
    std::shared_ptr<kuv::extension::SafariWebExtensionHandler> handler;
    const kuv::test::RecordedRequest r = begin(message, handler);
    // The reply always comes from a completion, never before the handler
    // returns.
    EXPECT_EQ(*r.completions, 0);
    center_.drain();
    EXPECT_EQ(*r.completions, 1);
    return *r.reply;
  }

  static json failure(std::string_view text) { return {{"ok", false}, {"error", text}}; }

  FakeCenter center_;
  kuv::extension::ExtensionServices services_{{}, nullptr, &center_};
};

TEST_F(PostNotification, TheFirstUseAsksOnceForWhatTheNotificationNeeds) {
  for (const bool sound : {true, false}) {
    SCOPED_TRACE(sound);
    center_ = FakeCenter();
    const json message = sound ? notify() : notify({{"sound", false}});
    EXPECT_EQ(answer(message), json({{"ok", true}}));
    EXPECT_EQ(answer(message), json({{"ok", true}}));
    EXPECT_EQ(center_.requests, (std::vector<std::pair<bool, bool>>{{true, sound}}));
    ASSERT_EQ(center_.added.size(), 2U);
    for (const auto& content : center_.added) {
      EXPECT_EQ(content.title, "KUV Images");
      EXPECT_EQ(content.body, "Download completed.");
      EXPECT_EQ(content.sound, sound);
      EXPECT_TRUE(std::regex_match(content.identifier, kIdentifier)) << content.identifier;
    }
    EXPECT_NE(center_.added[0].identifier, center_.added[1].identifier);
  }
}

TEST_F(PostNotification, ADeclinedRequestIsAnsweredAndLaterOnesAreDisabled) {
  center_.userGrants = false;
  EXPECT_EQ(answer(notify()), failure("Notification permission was not granted."));
  EXPECT_EQ(answer(notify()), failure(kDisabledText));
  EXPECT_EQ(center_.requests.size(), 1U);
  EXPECT_TRUE(center_.added.empty());
}

TEST_F(PostNotification, EveryStatusLeadsToItsAnswer) {
  const std::vector<std::pair<NotificationAuthorization, json>> cases = {
      {NotificationAuthorization::authorized, {{"ok", true}}},
      {NotificationAuthorization::provisional, {{"ok", true}}},
      {NotificationAuthorization::ephemeral, {{"ok", true}}},
      {NotificationAuthorization::denied, failure(kDisabledText)},
      // A status this program does not know is treated as a refusal.
      {static_cast<NotificationAuthorization>(42), failure(kDisabledText)},
  };
  for (const auto& [status, reply] : cases) {
    SCOPED_TRACE(static_cast<int>(status));
    center_ = FakeCenter();
    center_.status = status;
    EXPECT_EQ(answer(notify({{"title", "t"}, {"message", "m"}})), reply);
    EXPECT_TRUE(center_.requests.empty());
    EXPECT_EQ(center_.added.size(), reply["ok"] == true ? 1U : 0U);
  }
}

TEST_F(PostNotification, ErrorsOfTheCenterAreTheAnswer) {
  center_.requestError = "The permission request failed.";
  EXPECT_EQ(answer(notify()), failure("The permission request failed."));
  EXPECT_TRUE(center_.added.empty());

  center_ = FakeCenter();
  center_.status = NotificationAuthorization::authorized;
  center_.addError = "The notification could not be shown.";
  EXPECT_EQ(answer(notify()), failure("The notification could not be shown."));
  EXPECT_EQ(center_.added.size(), 1U);
}

TEST_F(PostNotification, AHandlerGoneBeforeTheCenterAnswersEndsTheRequestSilently) {
  // Gone before the status arrives: nothing is asked and nothing is shown.
  {
    std::shared_ptr<kuv::extension::SafariWebExtensionHandler> handler;
    const kuv::test::RecordedRequest r = begin(notify(), handler);
    handler.reset();
    center_.drain();
    EXPECT_EQ(*r.completions, 0);
    EXPECT_TRUE(center_.requests.empty());
    EXPECT_TRUE(center_.added.empty());
  }
  // Gone while the user is asked: the permission is recorded, nothing shown.
  {
    center_ = FakeCenter();
    std::shared_ptr<kuv::extension::SafariWebExtensionHandler> handler;
    const kuv::test::RecordedRequest r = begin(notify(), handler);
    ASSERT_TRUE(center_.step());
    EXPECT_EQ(center_.requests.size(), 1U);
    handler.reset();
    center_.drain();
    EXPECT_EQ(*r.completions, 0);
    EXPECT_EQ(center_.status, NotificationAuthorization::authorized);
    EXPECT_TRUE(center_.added.empty());
  }
}

TEST_F(PostNotification, ANotificationHandedOverIsReportedEvenWhenTheHandlerIsGone) {
  // Once the center has it, it may be on screen: the script learns that.
  center_.status = NotificationAuthorization::authorized;
  std::shared_ptr<kuv::extension::SafariWebExtensionHandler> handler;
  const kuv::test::RecordedRequest r = begin(notify(), handler);
  ASSERT_TRUE(center_.step());
  ASSERT_EQ(center_.added.size(), 1U);
  handler.reset();
  center_.drain();
  EXPECT_EQ(*r.completions, 1);
  EXPECT_EQ(*r.reply, json({{"ok", true}}));
}

}  // namespace
