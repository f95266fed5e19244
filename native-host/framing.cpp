/*
 * Reads and writes JSON messages on file descriptors, each framed as a four-byte length, lowest
 * byte first, followed by the body. Reading yields a complete body or nothing. Writing settles the
 * whole reply before its first byte goes out, so a skipped reply leaves the stream at a frame
 * boundary.
 */
#include "native-host/framing.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>

namespace kuv::host {
namespace {

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    // A write may take only part of the data, so the loop continues from the first byte not yet
    // taken.
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// JSON has no NaN or infinity, and the library would write them as null; one such number at any
// depth rejects the value.
bool holdsOnlyFiniteNumbers(const nlohmann::json& value) {
  if (value.is_number_float()) {
    return std::isfinite(value.get<double>());
  }
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (!holdsOnlyFiniteNumbers(item)) {
        return false;
      }
    }
  }
  return true;
}

// A size of 300 is 0x12C and becomes the bytes 2C 01 00 00.
std::string lengthPrefix(std::size_t size) {
  const auto n = static_cast<std::uint32_t>(size);
  return {static_cast<char>(n & 0xffU), static_cast<char>((n >> 8U) & 0xffU),
          static_cast<char>((n >> 16U) & 0xffU), static_cast<char>((n >> 24U) & 0xffU)};
}

}  // namespace

std::optional<std::string> readExactly(int fd, std::size_t n) {
  std::string buffer(n, '\0');
  std::size_t held = 0;
  while (held < n) {
    const ssize_t got = ::read(fd, buffer.data() + held, n - held);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // Zero means end of input. Bytes already held are dropped, so a message cut short looks the
    // same as none.
    if (got <= 0) {
      return std::nullopt;
    }
    held += static_cast<std::size_t>(got);
  }
  return buffer;
}

std::optional<std::string> readNativeMessage(int fd) {
  const auto header = readExactly(fd, 4);
  if (!header) {
    return std::nullopt;
  }
  const auto byte = [&](std::size_t i) {
    // Without the step through unsigned char, a byte such as 0xC8 could be sign-extended and fill
    // the higher bits of the length.
    return static_cast<std::uint32_t>(static_cast<unsigned char>((*header)[i]));
  };
  const std::uint32_t length = byte(0) | (byte(1) << 8U) | (byte(2) << 16U) | (byte(3) << 24U);
  // Checked before anything is allocated for the body.
  if (length == 0 || length > kMaxInboundMessageBytes) {
    return std::nullopt;
  }
  return readExactly(fd, length);
}

std::optional<std::string> serializeReply(const nlohmann::json& reply) {
  if (!reply.is_object() || !holdsOnlyFiniteNumbers(reply)) {
    return std::nullopt;
  }
  // Invalid UTF-8 becomes replacement characters here, where the default handler would throw.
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
  // A failure may leave half a frame behind, so nothing more can be framed correctly on this
  // descriptor.
  if (!writeAll(fd, header.data(), header.size()) || !writeAll(fd, body->data(), body->size())) {
    return WriteResult::outputClosed;
  }
  return WriteResult::written;
}

nlohmann::json jsonObject(std::string_view bytes) {
  // With exceptions off, a syntax error yields a discarded value, which is not an object and so
  // ends as an empty one.
  auto parsed = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (!parsed.is_object()) {
    return nlohmann::json::object();
  }
  return parsed;
}

}  // namespace kuv::host
