// Desktop notifications through the freedesktop notification service on the
// session bus, spoken over sd-bus.
//
// Every operation opens its own connection: whether a notification service
// exists is asked afresh each time (one may start or stop between two
// messages), and a connection that broke during one operation cannot spoil
// the next. Notifications are rare, so the cost of connecting is of no
// weight.
#include <systemd/sd-bus.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/markup_text.hpp"
#include "platform/notification_center.hpp"
#include "platform/user_folders.hpp"

namespace kuv::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kServiceName = "org.freedesktop.Notifications";
constexpr const char* kServicePath = "/org/freedesktop/Notifications";
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

constexpr const char* kAppName = "KUV";
constexpr const char* kSoundName = "message-new-instant";
// Carries the notification's own identifier; the service keeps its own
// numeric ids, which are never reused for a new notification (replaces_id 0).
constexpr const char* kIdentifierHint = "x-kuv-identifier";

// Connecting, the permission question and the posting each get this long in
// all. It is what the bus itself gives an activatable service to start, so a
// service that the bus is still starting is not reported as failed while the
// bus would still deliver the notification.
constexpr std::chrono::seconds kOperationTimeout(25);
// sd-bus's own time-out for a call lies a little beyond ours, so that a call
// that runs out of time is always recognised as such here.
constexpr std::chrono::seconds kCallTimeoutMargin(1);

constexpr std::string_view kUnreachable = "Could not reach the desktop notification service";
constexpr std::string_view kNoAnswer = "The desktop notification service did not answer in time.";
constexpr std::string_view kNotShown =
    "The desktop notification service could not show the notification";
constexpr std::string_view kBadAnswer =
    "The desktop notification service gave an answer that could not be read.";

struct BusUnref {
  void operator()(sd_bus* bus) const {
    // Closing without a flush: a flush waits without a bound for a peer that
    // stopped reading.
    sd_bus_close_unref(bus);
  }
};
struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
struct SlotUnref {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

// A sentence from a text that may lack its full stop.
std::string sentence(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) {
    text.pop_back();
  }
  if (text.empty() || text.back() != '.') {
    text += '.';
  }
  return text;
}

// The outcome of one method call: the reply, or what went wrong.
struct CallOutcome {
  MessagePtr reply;  // a method return; null on failure
  std::string error;
  bool errorReply = false;  // the peer answered with a D-Bus error
};

// A connection to the session bus with one deadline for everything done on
// it, connecting included (sd-bus's own blocking calls bound only the wait
// for an answer, not the connection set-up before it).
class SessionBus {
 public:
  // Nothing when there is no session bus to connect to.
  static std::optional<SessionBus> open(Clock::time_point deadline, std::string& error) {
    sd_bus* raw = nullptr;
    const int r = sd_bus_open_user(&raw);
    if (r < 0) {
      error = describeError(std::string(kUnreachable), -r);
      return std::nullopt;
    }
    return SessionBus(BusPtr(raw), deadline);
  }

  [[nodiscard]] std::optional<MessagePtr> newCall(const char* destination, const char* path,
                                                  const char* interface, const char* member) {
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(bus_.get(), &raw, destination, path, interface, member) <
        0) {
      return std::nullopt;
    }
    return MessagePtr(raw);
  }

  // Sends the call and waits for its answer until the deadline.
  CallOutcome call(sd_bus_message* message) {
    struct Pending {
      bool done = false;
      MessagePtr reply;
    } pending;
    const auto remaining = deadline_ - Clock::now();
    if (remaining <= Clock::duration::zero()) {
      return {nullptr, std::string(kNoAnswer)};
    }
    sd_bus_slot* rawSlot = nullptr;
    const auto callTimeout =
        std::chrono::duration_cast<std::chrono::microseconds>(remaining + kCallTimeoutMargin);
    int r = sd_bus_call_async(
        bus_.get(), &rawSlot, message,
        [](sd_bus_message* reply, void* userdata, sd_bus_error*) {
          auto* state = static_cast<Pending*>(userdata);
          state->done = true;
          state->reply.reset(sd_bus_message_ref(reply));
          return 0;
        },
        &pending, static_cast<std::uint64_t>(callTimeout.count()));
    if (r < 0) {
      return {nullptr, describeError(std::string(kUnreachable), -r)};
    }
    const SlotPtr slot(rawSlot);
    while (!pending.done) {
      r = sd_bus_process(bus_.get(), nullptr);
      if (r < 0) {
        return {nullptr, describeError(std::string(kUnreachable), -r)};
      }
      if (r > 0) {
        continue;
      }
      const auto left = deadline_ - Clock::now();
      if (left <= Clock::duration::zero()) {
        return {nullptr, std::string(kNoAnswer)};
      }
      r = sd_bus_wait(bus_.get(), static_cast<std::uint64_t>(
                                      std::chrono::ceil<std::chrono::microseconds>(left).count()));
      if (r < 0 && r != -EINTR) {
        return {nullptr, describeError(std::string(kUnreachable), -r)};
      }
    }
    if (sd_bus_message_is_method_error(pending.reply.get(), nullptr) > 0) {
      const sd_bus_error* error = sd_bus_message_get_error(pending.reply.get());
      std::string text;
      if (error != nullptr && error->message != nullptr && error->message[0] != '\0') {
        text = error->message;
      } else if (error != nullptr && error->name != nullptr) {
        text = error->name;
      }
      return {nullptr, text, true};
    }
    return {std::move(pending.reply), {}};
  }

  // A call to the bus itself that takes one text.
  CallOutcome callBus(const char* member, const char* argument) {
    auto message = newCall(kBusName, kBusPath, kBusName, member);
    if (!message) {
      return {nullptr, std::string(kBadAnswer)};
    }
    if (argument != nullptr && sd_bus_message_append(message->get(), "s", argument) < 0) {
      return {nullptr, std::string(kBadAnswer)};
    }
    return call(message->get());
  }

 private:
  SessionBus(BusPtr bus, Clock::time_point deadline) : bus_(std::move(bus)), deadline_(deadline) {}

  BusPtr bus_;
  Clock::time_point deadline_;
};

// Every text of an "as" reply; nothing when the reply is not one.
std::optional<std::vector<std::string>> readTexts(sd_bus_message* reply) {
  if (sd_bus_message_enter_container(reply, 'a', "s") < 0) {
    return std::nullopt;
  }
  std::vector<std::string> texts;
  for (;;) {
    const char* text = nullptr;
    const int r = sd_bus_message_read(reply, "s", &text);
    if (r < 0) {
      return std::nullopt;
    }
    if (r == 0) {
      break;
    }
    texts.emplace_back(text);
  }
  if (sd_bus_message_exit_container(reply) < 0) {
    return std::nullopt;
  }
  return texts;
}

bool contains(const std::vector<std::string>& texts, std::string_view wanted) {
  for (const auto& text : texts) {
    if (text == wanted) {
      return true;
    }
  }
  return false;
}

// Whether the session bus has a notification service running now or can
// start one. There is nobody to ask the user: the desktop shows what a
// running service accepts.
NotificationAuthorization currentAuthorization() {
  std::string error;
  auto bus = SessionBus::open(Clock::now() + kOperationTimeout, error);
  if (!bus) {
    return NotificationAuthorization::denied;
  }
  const CallOutcome owned = bus->callBus("NameHasOwner", kServiceName);
  if (!owned.reply) {
    return NotificationAuthorization::denied;
  }
  int hasOwner = 0;
  if (sd_bus_message_read(owned.reply.get(), "b", &hasOwner) > 0 && hasOwner != 0) {
    return NotificationAuthorization::authorized;
  }
  const CallOutcome activatable = bus->callBus("ListActivatableNames", nullptr);
  if (!activatable.reply) {
    return NotificationAuthorization::denied;
  }
  const auto names = readTexts(activatable.reply.get());
  return names && contains(*names, kServiceName) ? NotificationAuthorization::authorized
                                                 : NotificationAuthorization::denied;
}

bool appendNotify(sd_bus_message* m, const NotificationContent& content, const std::string& body) {
  if (sd_bus_message_append(m, "susss", kAppName, 0U, "", content.title.c_str(), body.c_str()) <
          0 ||
      sd_bus_message_append(m, "as", 0) < 0 || sd_bus_message_open_container(m, 'a', "{sv}") < 0) {
    return false;
  }
  const int sound = content.sound ? sd_bus_message_append(m, "{sv}", "sound-name", "s", kSoundName)
                                  : sd_bus_message_append(m, "{sv}", "suppress-sound", "b", 1);
  return sound >= 0 &&
         sd_bus_message_append(m, "{sv}", kIdentifierHint, "s", content.identifier.c_str()) >= 0 &&
         sd_bus_message_close_container(m) >= 0 && sd_bus_message_append(m, "i", -1) >= 0;
}

NotificationCenter::ErrorText showNotification(const NotificationContent& content) {
  std::string error;
  auto bus = SessionBus::open(Clock::now() + kOperationTimeout, error);
  if (!bus) {
    return error;
  }
  // Services that read the body as markup would swallow "<b>" or a lone "&";
  // the body is meant to be shown as it was given.
  bool markup = false;
  if (auto ask = bus->newCall(kServiceName, kServicePath, kServiceName, "GetCapabilities")) {
    const CallOutcome capabilities = bus->call(ask->get());
    if (!capabilities.reply && !capabilities.errorReply) {
      return capabilities.error;
    }
    if (capabilities.reply) {
      const auto names = readTexts(capabilities.reply.get());
      markup = names && contains(*names, "body-markup");
    }
  }
  auto notify = bus->newCall(kServiceName, kServicePath, kServiceName, "Notify");
  if (!notify ||
      !appendNotify(notify->get(), content, markup ? escapedMarkup(content.body) : content.body)) {
    return std::string(kBadAnswer);
  }
  const CallOutcome shown = bus->call(notify->get());
  if (shown.errorReply) {
    return sentence(std::string(kNotShown) + (shown.error.empty() ? "" : ": " + shown.error));
  }
  if (!shown.reply) {
    return shown.error;
  }
  return std::nullopt;
}

// Runs jobs one after another on a thread of its own, started with the first
// job. Jobs still queued when it is destroyed run before the thread ends, so
// every completion handed to the center runs exactly once.
class Worker {
 public:
  Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() {
    {
      const std::lock_guard guard(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  void run(std::function<void()> job) {
    {
      const std::lock_guard guard(lock_);
      if (!thread_.joinable()) {
        try {
          thread_ = std::thread([this] { loop(); });
        } catch (const std::system_error&) {
          thread_ = std::thread();
        }
      }
      if (thread_.joinable()) {
        jobs_.push_back(std::move(job));
        wake_.notify_one();
        return;
      }
    }
    // No thread to be had: the caller waits, but still gets its one answer.
    job();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock guard(lock_);
        wake_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) {
          return;
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

class DesktopNotificationCenter final : public NotificationCenter {
 public:
  void getAuthorizationStatus(std::function<void(NotificationAuthorization)> completion) override {
    worker_.run([completion = std::move(completion)] { completion(currentAuthorization()); });
  }

  // The desktop never asks the user: a service either runs or does not, and
  // the status is never "not determined". Asking counts as granted exactly
  // when a service is there.
  void requestAuthorization(bool /*alert*/, bool /*sound*/,
                            std::function<void(bool, ErrorText)> completion) override {
    worker_.run([completion = std::move(completion)] {
      completion(currentAuthorization() == NotificationAuthorization::authorized, std::nullopt);
    });
  }

  void add(NotificationContent content, std::function<void(ErrorText)> completion) override {
    worker_.run([content = std::move(content), completion = std::move(completion)] {
      completion(showNotification(content));
    });
  }

 private:
  Worker worker_;
};

}  // namespace

std::unique_ptr<NotificationCenter> makeDesktopNotificationCenter() {
  return std::make_unique<DesktopNotificationCenter>();
}

}  // namespace kuv::platform
