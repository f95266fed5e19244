#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kuv::platform {

// Whether the user lets the program show notifications, in the platform's
// own terms.
enum class NotificationAuthorization { notDetermined, denied, authorized, provisional, ephemeral };

struct NotificationContent {
  std::string identifier;  // never reused: a notification never replaces another
  std::string title;
  std::string body;   // plain text
  bool sound = true;  // the default sound, or none
};

// The desktop's notification service. Every completion runs exactly once,
// normally on a thread of the center's own, also when the service never
// answers (after a bounded wait).
class NotificationCenter {
 public:
  using ErrorText = std::optional<std::string>;  // a sentence for people; none on success

  virtual ~NotificationCenter() = default;
  virtual void getAuthorizationStatus(
      std::function<void(NotificationAuthorization)> completion) = 0;
  // Asks the user; `granted` is false when the user declined.
  virtual void requestAuthorization(bool alert, bool sound,
                                    std::function<void(bool granted, ErrorText)> completion) = 0;
  // Shows the notification at once.
  virtual void add(NotificationContent content, std::function<void(ErrorText)> completion) = 0;
};

// Freedesktop notifications on the session bus.
[[nodiscard]] std::unique_ptr<NotificationCenter> makeDesktopNotificationCenter();

}  // namespace kuv::platform
