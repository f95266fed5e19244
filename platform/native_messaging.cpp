#include "platform/native_messaging.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <vector>

namespace kuv::platform {
namespace {

// Header and body in one system call; a partial write finishes with write(2).
bool writeFrame(int fd, const std::string& header, const std::string& body) {
  iovec parts[2] = {{const_cast<char*>(header.data()), header.size()},
                    {const_cast<char*>(body.data()), body.size()}};
  ssize_t n = 0;
  do {
    n = ::writev(fd, parts, 2);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    return false;
  }
  auto done = static_cast<std::size_t>(n);
  if (done < header.size()) {
    return writeAll(fd, std::string_view(header).substr(done)) && writeAll(fd, body);
  }
  done -= header.size();
  return writeAll(fd, std::string_view(body).substr(done));
}

// Walks the value without recursion: a reply may carry a deeply nested answer.
bool holdsOnlyFiniteNumbers(const nlohmann::json& value) {
  std::vector<const nlohmann::json*> pending = {&value};
  while (!pending.empty()) {
    const nlohmann::json* item = pending.back();
    pending.pop_back();
    if (item->is_number_float() && !std::isfinite(item->get<double>())) {
      return false;
    }
    if (item->is_structured()) {
      for (const auto& child : *item) {
        pending.push_back(&child);
      }
    }
  }
  return true;
}

}  // namespace

std::string lengthPrefix(std::size_t size) {
  const auto n = static_cast<std::uint32_t>(size);
  return {static_cast<char>(n & 0xffU), static_cast<char>((n >> 8U) & 0xffU),
          static_cast<char>((n >> 16U) & 0xffU), static_cast<char>((n >> 24U) & 0xffU)};
}

std::optional<std::string> NativeMessageReader::readExactly(std::size_t n) {
  constexpr std::size_t kReadAhead = 64 * 1024;
  std::string buffer;
  // Room after the body lets parsers that read in whole blocks (and so past
  // the last byte) work on the body in place.
  constexpr std::size_t kBodySlack = 64;
  buffer.reserve(n + kBodySlack);
  const std::size_t fromPending = std::min(n, pending_.size() - pendingAt_);
  buffer.append(pending_, pendingAt_, fromPending);
  pendingAt_ += fromPending;
  while (buffer.size() < n) {
    const std::size_t missing = n - buffer.size();
    if (missing >= kReadAhead) {
      // Large bodies go straight into their own buffer.
      const std::size_t held = buffer.size();
      buffer.resize(n);
      const ssize_t got = ::read(fd_, buffer.data() + held, missing);
      if (got < 0 && errno == EINTR) {
        buffer.resize(held);
        continue;
      }
      if (got <= 0) {
        return std::nullopt;
      }
      buffer.resize(held + static_cast<std::size_t>(got));
      continue;
    }
    pending_.resize(kReadAhead);
    pendingAt_ = 0;
    const ssize_t got = ::read(fd_, pending_.data(), kReadAhead);
    if (got < 0 && errno == EINTR) {
      pending_.clear();
      continue;
    }
    if (got <= 0) {
      pending_.clear();
      return std::nullopt;
    }
    pending_.resize(static_cast<std::size_t>(got));
    const std::size_t take = std::min(missing, pending_.size());
    buffer.append(pending_, 0, take);
    pendingAt_ = take;
  }
  return buffer;
}

std::optional<std::string> NativeMessageReader::readNativeMessage() {
  const auto header = readExactly(4);
  if (!header) {
    return std::nullopt;
  }
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>((*header)[i]));
  };
  const std::uint32_t length = byte(0) | (byte(1) << 8U) | (byte(2) << 16U) | (byte(3) << 24U);
  // Checked before anything is allocated for the body.
  if (length == 0 || length > kMaxInboundMessageBytes) {
    return std::nullopt;
  }
  return readExactly(length);
}

std::optional<std::string> serializeReply(const nlohmann::json& reply) {
  if (!reply.is_object() || !holdsOnlyFiniteNumbers(reply)) {
    return std::nullopt;
  }
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

WriteResult writeNativeMessage(int fd, const nlohmann::json& reply,
                               const nlohmann::json& tooLargeReply) {
  auto body = serializeReply(reply);
  if (!body) {
    return WriteResult::skipped;
  }
  if (body->size() > kBrowserReplyLimitBytes) {
    body = serializeReply(tooLargeReply);
    if (body && body->size() > kBrowserReplyLimitBytes) {
      // Only an absurdly long version string can make the stand-in itself too
      // large; without "helperVersion" it still keeps the connection alive.
      nlohmann::json bare = tooLargeReply;
      bare.erase("helperVersion");
      body = serializeReply(bare);
    }
    if (!body || body->size() > kBrowserReplyLimitBytes) {
      return WriteResult::skipped;
    }
  }
  const std::string header = lengthPrefix(body->size());
  if (!writeFrame(fd, header, *body)) {
    return WriteResult::outputClosed;
  }
  return WriteResult::written;
}

}  // namespace kuv::platform
