#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kuv::extension {

// Turns frame bodies into the message records the extension's scripts sent.
// A message is a JSON object whose members are read one by one, each as a
// text, number or boolean; no action reads inside a member's list or map.
// Those are therefore kept empty, and a body that is not an object is refused
// before anything is built: otherwise three bytes such as "{}," cost a
// hundred bytes of memory each, and a 4 MiB message hundreds of megabytes.
//
// For the same reason a record keeps only the members that some action
// reads: a body of 4 MiB holds hundreds of thousands of short members, and
// each kept one costs about a hundred bytes. A handler that reads a new key
// needs it listed here.
[[nodiscard]] bool isMessageKey(std::string_view key);

// Whether a body is JSON object text, judged by its first character (after a
// byte order mark and blanks), before anything is parsed.
[[nodiscard]] bool isObjectText(std::string_view body);

// The small-message parser (kuv-extension-host; no fast parser loaded).
// Nothing when the body is not a JSON object, not UTF-8, or nests deeper than
// any real message.
[[nodiscard]] std::optional<nlohmann::json> parseSmallMessage(std::string_view body);

// Archive chunks carry megabytes of base64 text, so bodies are parsed by a
// parser that moves through long strings at memory speed; one parser serves
// a whole connection and keeps its buffers between messages.
class MessageRecordParser {
 public:
  MessageRecordParser();
  ~MessageRecordParser();
  MessageRecordParser(const MessageRecordParser&) = delete;
  MessageRecordParser& operator=(const MessageRecordParser&) = delete;

  // The same record as parseSmallMessage, or nothing when it gives nothing.
  [[nodiscard]] std::optional<nlohmann::json> parse(const std::string& body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kuv::extension
