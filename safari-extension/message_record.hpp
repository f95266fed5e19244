#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kuv::extension {

// Turns frame bodies into the message values the extension's scripts sent:
// any JSON value (the handler decides whether it is a usable message).
// Archive chunks carry megabytes of base64 text, so bodies are parsed by a
// parser that moves through long strings at memory speed; one parser serves
// a whole connection and keeps its buffers between messages.
class MessageRecordParser {
 public:
  MessageRecordParser();
  ~MessageRecordParser();
  MessageRecordParser(const MessageRecordParser&) = delete;
  MessageRecordParser& operator=(const MessageRecordParser&) = delete;

  // Nothing when the body is not JSON, not UTF-8, or nests deeper than any
  // real message.
  [[nodiscard]] std::optional<nlohmann::json> parse(const std::string& body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kuv::extension
