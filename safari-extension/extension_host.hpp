#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/file_descriptor.hpp"
#include "platform/native_messaging.hpp"
#include "safari-extension/extension_services.hpp"
#include "safari-extension/zip_transfer.hpp"

// The host side of the extension on Linux, where no browser loads it as a
// plug-in: a native messaging program hands every message to a fresh
// handler in a fresh request context and sends back that request's reply.
namespace kuv::extension {

// Answers one message at a time through a fresh context and handler, and
// waits for the request's reply while watching the connection's input: when
// the input's writer is gone (browsers keep it open until a host has
// replied, even for a one-off message), the request is abandoned and its
// operations stop. Without an input to watch (-1) it only waits.
class AnswerWaiter {
 public:
  explicit AnswerWaiter(int watchedInput);
  [[nodiscard]] nlohmann::json answer(const ExtensionServices& services, nlohmann::json message);

 private:
  // Waits at most `timeout` for the input's writer to go; true when it has.
  [[nodiscard]] bool inputGone(std::chrono::milliseconds timeout) const;

  int watchedInput_;
  platform::FileDescriptor replied_;  // readable once a completion has run
  BusyTransfers busyTransfers_;       // of this connection's messages
};

// How a program turns frame bodies into messages: `parse` (nothing for a
// body that is no JSON) for bodies of up to `largestBody` bytes.
struct MessageParsing {
  std::function<std::optional<nlohmann::json>(const std::string& body)> parse;
  std::size_t largestBody = std::numeric_limits<std::size_t>::max();
};

// Answers every frame from `input` with one frame, in order, until the input
// ends or the reader has gone away. A message that needs the network or the
// notification service while `services` lacks them, or a body larger than
// `parsing` takes, goes to `passOn` (which does not return when it
// takes the connection over); should it return, the message is answered with the missing helper's
// error.
void serveExtensionConnection(platform::NativeMessageReader& input, int frameOutput,
                              const ExtensionServices& services, const MessageParsing& parsing,
                              const std::function<void(const std::string& body)>& passOn);

// The extension's bundle: the directory of `argv0` (programPath's form of
// the path the browser started the program by, from its manifest), else of
// the running executable.
[[nodiscard]] std::filesystem::path bundleDirectory(const std::string& argv0);

}  // namespace kuv::extension
