#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/full_write.hpp"
#include "platform/json_value.hpp"

namespace kuv::platform {

// Inbound bodies are 1 to 4 MiB; anything else is not a message.
inline constexpr std::uint32_t kMaxInboundMessageBytes = 4'194'304;

// Chromium and Firefox both drop the whole native messaging connection when a
// host's reply is larger than 1 MiB; that loses the reply and every later one.
// Larger replies are therefore swapped for a short error reply.
inline constexpr std::size_t kBrowserReplyLimitBytes = 1'048'576;

// Inbound frames from one descriptor (the host's stdin). Reads ahead what the
// pipe already holds, so a burst of small messages costs one read(2), not two
// per message; a large body is read straight into its own buffer.
class NativeMessageReader {
 public:
  explicit NativeMessageReader(int fd) : fd_(fd) {}
  // Starts with bytes that an earlier reader of the same stream took in
  // already; they come before anything still in the descriptor.
  NativeMessageReader(int fd, std::string readAhead) : fd_(fd), pending_(std::move(readAhead)) {}

  // Exactly n bytes (short reads loop), or nothing when input ends first.
  [[nodiscard]] std::optional<std::string> readExactly(std::size_t n);

  // The body of the next frame, or nothing when input ended or the length
  // field is 0 or above kMaxInboundMessageBytes (the body is then not read
  // and nothing is allocated for it).
  [[nodiscard]] std::optional<std::string> readNativeMessage();

  // The descriptor read from.
  [[nodiscard]] int fd() const { return fd_; }

  // What has been read ahead but not handed out yet.
  [[nodiscard]] std::string_view unreadBytes() const {
    return std::string_view(pending_).substr(pendingAt_);
  }

 private:
  int fd_;
  std::string pending_;        // read ahead, not handed out yet
  std::size_t pendingAt_ = 0;  // first byte of pending_ still to hand out
};

// The 4-byte length field of a frame: the body's size in little-endian order.
[[nodiscard]] std::string lengthPrefix(std::size_t size);

// Compact UTF-8 text of a reply. Invalid UTF-8 inside strings is replaced
// rather than thrown; nothing when the value is not a JSON object or holds a
// non-finite number.
[[nodiscard]] std::optional<std::string> serializeReply(const nlohmann::json& reply);

enum class WriteResult {
  written,       // one frame left for the browser
  skipped,       // the reply could not be serialised; nothing was written
  outputClosed,  // the reader has gone away: the host cannot go on
};

// Serialises the reply and writes one frame (length and body in one writev(2),
// nothing buffered in the process). A reply above the browser limit is replaced by `tooLargeReply`,
// so the connection and the order of replies survive (should that stand-in be
// too large as well, it goes without its "helperVersion").
[[nodiscard]] WriteResult writeNativeMessage(int fd, const nlohmann::json& reply,
                                             const nlohmann::json& tooLargeReply);

}  // namespace kuv::platform
