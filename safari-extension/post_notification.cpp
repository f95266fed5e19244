#include "safari-extension/post_notification.hpp"

#include <string>
#include <utility>

#include "platform/notification_center.hpp"
#include "platform/uuid.hpp"
#include "safari-extension/extension_texts.hpp"
#include "safari-extension/message_values.hpp"
#include "safari-extension/safari_web_extension_handler.hpp"

namespace kuv::extension {
namespace {

using platform::NotificationAuthorization;
using platform::NotificationCenter;

// What one request carries from callback to callback. The handler is held
// weakly: a handler that is gone by the time the center answers means the
// request is abandoned, and nothing more is done for it.
struct NotificationJob {
  std::weak_ptr<SafariWebExtensionHandler> handler;
  std::shared_ptr<ExtensionContext> context;
  NotificationCenter* center = nullptr;
  std::string title;
  std::string body;
  bool sound = true;
};

void answer(const NotificationJob& job, nlohmann::json record) {
  SafariWebExtensionHandler::reply(*job.context, std::move(record));
}

void fail(const NotificationJob& job, std::string_view text) {
  answer(job, failureReply(text));
}

void post(const std::shared_ptr<NotificationJob>& job) {
  if (job->handler.expired()) {
    return;
  }
  // A fresh identifier every time, so that no notification ever takes the
  // place of an earlier one still on screen.
  platform::NotificationContent content{"kuv-safari-" + platform::randomUuid(), job->title,
                                        job->body, job->sound};
  // Once the notification is handed over it may be on screen, so its outcome
  // is reported even when the handler has gone meanwhile.
  job->center->add(std::move(content), [job](const NotificationCenter::ErrorText& error) {
    if (error) {
      fail(*job, *error);
    } else {
      answer(*job, {{"ok", true}});
    }
  });
}

void requestPermission(const std::shared_ptr<NotificationJob>& job) {
  // Asking for sound too when this notification will be silent would make
  // the user decide about more than they are about to see.
  job->center->requestAuthorization(
      /*alert=*/true, /*sound=*/job->sound,
      [job](bool granted, const NotificationCenter::ErrorText& error) {
        if (error) {
          fail(*job, *error);
        } else if (granted) {
          post(job);
        } else {
          fail(*job, texts::kNotificationPermissionDenied);
        }
      });
}

}  // namespace

void postNotification(const std::shared_ptr<SafariWebExtensionHandler>& handler,
                      const nlohmann::json& message,
                      const std::shared_ptr<ExtensionContext>& context) {
  NotificationCenter* center = handler->services().notifications;
  if (center == nullptr) {
    SafariWebExtensionHandler::reply(*context, failureReply(texts::kHelperMissing));
    return;
  }
  auto job = std::make_shared<NotificationJob>(NotificationJob{
      handler, context, center,
      stringValue(message, "title").value_or(std::string(texts::kDefaultNotificationTitle)),
      stringValue(message, "message").value_or(std::string(texts::kDefaultNotificationBody)),
      boolValue(message, "sound").value_or(true)});
  if (job->title.find('\0') != std::string::npos || job->body.find('\0') != std::string::npos) {
    return fail(*job, texts::kNotificationTextHasNul);
  }
  center->getAuthorizationStatus([job](NotificationAuthorization status) {
    if (job->handler.expired()) {
      return;
    }
    switch (status) {
      case NotificationAuthorization::authorized:
      case NotificationAuthorization::provisional:
      case NotificationAuthorization::ephemeral:
        post(job);
        return;
      case NotificationAuthorization::notDetermined:
        requestPermission(job);
        return;
      case NotificationAuthorization::denied:
        break;
    }
    fail(*job, texts::kNotificationsDisabled);
  });
}

}  // namespace kuv::extension
