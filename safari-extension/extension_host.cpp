#include "safari-extension/extension_host.hpp"

#include <future>
#include <memory>
#include <utility>

#include "platform/message_loop.hpp"
#include "platform/program_location.hpp"
#include "safari-extension/extension_texts.hpp"
#include "safari-extension/message_values.hpp"
#include "safari-extension/safari_web_extension_handler.hpp"

namespace kuv::extension {

nlohmann::json answerMessage(const ExtensionServices& services, nlohmann::json message) {
  std::promise<nlohmann::json> replied;
  auto reply = replied.get_future();
  auto context = std::make_shared<ExtensionContext>(
      messageItems(std::move(message)), [&replied](std::vector<ExtensionItem> items) {
        nlohmann::json record = replyRecord(std::move(items));
        // Every reply the handler builds is a record; the frame needs one.
        replied.set_value(record.is_object() ? std::move(record) : nlohmann::json::object());
      });
  // The handler lives until its request is answered: operations that finish
  // later answer only while it exists.
  const auto handler = std::make_shared<SafariWebExtensionHandler>(services);
  handler->beginRequest(context);
  return reply.get();
}

void serveExtensionConnection(platform::NativeMessageReader& input, int frameOutput,
                              const ExtensionServices& services, const MessageParsing& parsing,
                              const std::function<void(const std::string& body)>& passOn) {
  const nlohmann::json tooLarge = failureReply(texts::kReplyTooLarge);
  platform::serveNativeMessages(input, frameOutput, tooLarge, [&](const std::string& body) {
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
    return answerMessage(services, std::move(*message));
  });
}

std::filesystem::path bundleDirectory(const std::string& argv0) {
  if (argv0.empty()) {
    return platform::thisProgram().parent_path();
  }
  std::error_code ec;
  auto absolute = std::filesystem::absolute(argv0, ec);
  return ec ? std::filesystem::path() : absolute.parent_path();
}

}  // namespace kuv::extension
