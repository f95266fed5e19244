#include "platform/loopback_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/file_descriptor.hpp"

namespace kuv::platform {
namespace {

constexpr std::string_view kListenState = "0A";

// One hexadecimal field of a table row, as the kernel prints it.
std::optional<std::uint32_t> hexValue(std::string_view text) {
  if (text.empty() || text.size() > 8) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (const char c : text) {
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

// The whitespace-separated fields of a row: "sl", local, remote, state,
// queues, timer, retransmits, uid, ...
constexpr std::size_t kFieldsNeeded = 8;
std::array<std::string_view, kFieldsNeeded> fieldsOf(std::string_view row) {
  std::array<std::string_view, kFieldsNeeded> fields{};
  std::size_t count = 0;
  std::size_t at = 0;
  while (count < kFieldsNeeded) {
    at = row.find_first_not_of(' ', at);
    if (at == std::string_view::npos) {
      break;
    }
    const auto end = std::min(row.find(' ', at), row.size());
    fields[count++] = row.substr(at, end - at);
    at = end;
  }
  return fields;
}

// The kernel prints an address as its 32-bit words in memory order, each as
// a native integer, so an expected address is compared the same way.
template <std::size_t Words>
bool sameAddress(std::string_view hex, const void* address) {
  if (hex.size() != Words * 8) {
    return false;
  }
  std::array<std::uint32_t, Words> expected{};
  std::memcpy(expected.data(), address, sizeof expected);
  for (std::size_t i = 0; i < Words; ++i) {
    const auto word = hexValue(hex.substr(i * 8, 8));
    if (!word || *word != expected[i]) {
      return false;
    }
  }
  return true;
}

struct Scan {
  bool found = false;
  std::optional<uid_t> other;
};

// Whether `local` (address:port) is one that takes connections to
// 127.0.0.1:`port`.
bool reachable(std::string_view local, std::uint16_t port, bool ipv6) {
  const auto colon = local.rfind(':');
  if (colon == std::string_view::npos || hexValue(local.substr(colon + 1)) != port) {
    return false;
  }
  const std::string_view address = local.substr(0, colon);
  if (!ipv6) {
    const in_addr loopback{htonl(INADDR_LOOPBACK)};
    const in_addr any{htonl(INADDR_ANY)};
    return sameAddress<1>(address, &loopback) || sameAddress<1>(address, &any);
  }
  in6_addr mappedLoopback{};
  in6_addr mappedAny{};
  (void)::inet_pton(AF_INET6, "::ffff:127.0.0.1", &mappedLoopback);
  (void)::inet_pton(AF_INET6, "::ffff:0.0.0.0", &mappedAny);
  return sameAddress<4>(address, &in6addr_any) || sameAddress<4>(address, &mappedLoopback) ||
         sameAddress<4>(address, &mappedAny);
}

void scanRow(std::string_view row, std::uint16_t port, uid_t user, bool ipv6, Scan& scan) {
  const auto fields = fieldsOf(row);
  if (fields[3] != kListenState || !reachable(fields[1], port, ipv6)) {
    return;
  }
  uid_t uid = 0;
  for (const char c : fields[7]) {
    if (c < '0' || c > '9') {
      return;
    }
    uid = uid * 10 + static_cast<uid_t>(c - '0');
  }
  scan.found = true;
  if (uid != user && !scan.other) {
    scan.other = uid;
  }
}

// Feeds every row of a table to scanRow through a fixed buffer; false when
// the table cannot be read (a missing tcp6 table means no IPv6 and counts as
// read).
bool scanTable(const char* table, std::uint16_t port, uid_t user, bool ipv6, Scan& scan) {
  FileDescriptor fd(::open(table, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return ipv6 && errno == ENOENT;
  }
  // A row is 150 bytes (IPv4) or 178 (IPv6); a longer one is none of them.
  std::array<char, 8192> buffer{};
  std::size_t held = 0;
  bool header = true;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data() + held, buffer.size() - held);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return false;
    }
    held += static_cast<std::size_t>(n);
    std::string_view text(buffer.data(), held);
    std::size_t newline = 0;
    while ((newline = text.find('\n')) != std::string_view::npos) {
      if (!header) {
        scanRow(text.substr(0, newline), port, user, ipv6, scan);
      }
      header = false;
      text.remove_prefix(newline + 1);
    }
    if (n == 0) {
      return true;
    }
    if (text.size() == buffer.size()) {
      text = {};  // no row is that long; drop it rather than stall
    }
    std::memmove(buffer.data(), text.data(), text.size());
    held = text.size();
  }
}

}  // namespace

LoopbackListener loopbackListener(std::uint16_t port, uid_t user) {
  Scan scan;
  if (!scanTable("/proc/net/tcp", port, user, false, scan) ||
      !scanTable("/proc/net/tcp6", port, user, true, scan)) {
    return {ListenerOwner::unknown, 0};
  }
  if (scan.other) {
    return {ListenerOwner::anotherUser, *scan.other};
  }
  return {scan.found ? ListenerOwner::thisUser : ListenerOwner::nobody, 0};
}

std::string describeListener(std::uint16_t port, const LoopbackListener& listener) {
  std::string text = "port=" + std::to_string(port) + " owner=";
  switch (listener.owner) {
    case ListenerOwner::thisUser:
      return text + "self";
    case ListenerOwner::anotherUser:
      return text + std::to_string(listener.otherUid);
    case ListenerOwner::nobody:
      return text + "none";
    case ListenerOwner::unknown:
      return text + "unknown";
  }
  return text;
}

}  // namespace kuv::platform
