/*
 * Turns each frame of a browser connection into one reply. serveExtensionConnection checks a
 * body's size, parses it, and either passes it on or gives the message to AnswerWaiter, which runs
 * a handler and blocks until its completion delivers a record. One waiter serves the whole
 * connection, so its wake descriptor and its set of busy transfers carry over from message to
 * message.
 */
#include "safari-extension/extension_host.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include "platform/input_watch.hpp"
#include "platform/message_loop.hpp"
#include "platform/program_location.hpp"
#include "safari-extension/extension_texts.hpp"
#include "safari-extension/message_values.hpp"
#include "safari-extension/safari_web_extension_handler.hpp"

namespace kuv::extension {

AnswerWaiter::AnswerWaiter(int watchedInput)
    : watchedInput_(watchedInput),
      replied_(watchedInput >= 0 ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1) {}

bool AnswerWaiter::inputGone(std::chrono::milliseconds timeout) const {
  if (watchedInput_ < 0) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  return platform::inputWriterGone(watchedInput_, timeout);
}

nlohmann::json AnswerWaiter::answer(const ExtensionServices& services, nlohmann::json message) {
  // The completion holds this promise by reference, so answer() may not return before it has run;
  // even an abandoned request is waited for.
  std::promise<nlohmann::json> replied;
  auto reply = replied.get_future();
  const int wake = replied_.get();
  auto context = std::make_shared<ExtensionContext>(
      messageItems(std::move(message)),
      [&replied, wake](std::vector<ExtensionItem> items) {
        nlohmann::json record = replyRecord(std::move(items));
        // Woken first: once the reply is set, the waiter may end the
        // connection and close the descriptor.
        if (wake >= 0) {
          const std::uint64_t one = 1;
          (void)!::write(wake, &one, sizeof one);
        }
        // Every reply the handler builds is a record; the frame needs one.
        replied.set_value(record.is_object() ? std::move(record) : nlohmann::json::object());
      },
      [this](std::chrono::milliseconds timeout) { return inputGone(timeout); });
  context->setBusyTransfers(&busyTransfers_);
  // The handler lives until its request is answered: operations that finish
  // later answer only while it exists.
  const auto handler = std::make_shared<SafariWebExtensionHandler>(services);
  handler->beginRequest(context);
  if (wake >= 0) {
    // Only the hang-up is asked of the input, not POLLIN: a next frame already waiting there must
    // not wake the loop.
    pollfd watched[2] = {{watchedInput_, POLLRDHUP, 0}, {wake, POLLIN, 0}};
    while (reply.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (::poll(watched, 2, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        break;  // nothing left to watch with: wait for the reply alone
      }
      if ((watched[0].revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0) {
        context->abandon();
      }
      if (watched[0].revents != 0) {
        // poll skips negative descriptors. A hang-up stays reported, so without this each further
        // poll would return at once and the loop would spin until the reply came.
        watched[0].fd = -1;  // told once is enough
      }
      if ((watched[1].revents & POLLIN) != 0) {
        break;  // the completion has run and is setting the reply
      }
    }
  }
  nlohmann::json answered = reply.get();
  if (wake >= 0) {
    // Resets the counter to 0. Left at 1, it would end the next message's loop on its first poll,
    // and that request would no longer be abandoned here when the browser goes.
    std::uint64_t count = 0;
    (void)!::read(wake, &count, sizeof count);
  }
  return answered;
}

void serveExtensionConnection(platform::NativeMessageReader& input, int frameOutput,
                              const ExtensionServices& services, const MessageParsing& parsing,
                              const std::function<void(const std::string& body)>& passOn) {
  const nlohmann::json tooLarge = failureReply(texts::kReplyTooLarge);
  AnswerWaiter waiter(input.fd());
  platform::serveNativeMessages(input, frameOutput, tooLarge, [&](const std::string& body) {
    // With a limit of 65536, a body of 65536 bytes is parsed here and one of 65537 is passed on
    // unparsed.
    if (body.size() > parsing.largestBody) {
      passOn(body);
      return failureReply(texts::kHelperMissing);
    }
    auto message = parsing.parse(body);
    if (!message) {
      return failureReply(texts::kInvalidMessage);
    }
    if (!services.complete() &&
        needsPlatformServices(stringValue(*message, "action").value_or(""))) {
      passOn(body);
      return failureReply(texts::kHelperMissing);
    }
    return waiter.answer(services, std::move(*message));
  });
}

// For "/opt/kuv/host" the result is "/opt/kuv"; a relative path is taken from the current
// directory, and a failure to resolve it gives an empty path.
std::filesystem::path bundleDirectory(const std::string& argv0) {
  if (argv0.empty()) {
    return platform::thisProgram().parent_path();
  }
  std::error_code ec;
  auto absolute = std::filesystem::absolute(argv0, ec);
  return ec ? std::filesystem::path() : absolute.parent_path();
}

}  // namespace kuv::extension
