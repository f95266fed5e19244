#include "platform/loopback_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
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

// How the kernel picks the listener for a connection to 127.0.0.1: one
// bound to that very address first (IPv4, or IPv6 bound to it mapped);
// failing that, one bound to any address, where an IPv4 socket wins over an
// IPv6 one. An IPv6 listener on any address takes IPv4 connections only when
// it is not IPv6-only, which the tables do not show: it counts only where no
// IPv4 listener would take the connection first.
enum Tier : std::size_t { exactAddress, ipv4Any, ipv6Any, tierCount };

struct Scan {
  struct Found {
    bool any = false;
    std::optional<uid_t> other;
  };
  std::array<Found, tierCount> tiers{};

  // A listener in state LISTEN on `port` at `address` (4 or 16 bytes, in
  // network order) owned by `uid`.
  void listener(const unsigned char* address, bool ipv6, uid_t uid, uid_t user) {
    const auto tier = tierOf(address, ipv6);
    if (!tier) {
      return;
    }
    Found& found = tiers[*tier];
    found.any = true;
    if (uid != user && !found.other) {
      found.other = uid;
    }
  }

  // The tier of a listener there, nothing when it never takes connections
  // to 127.0.0.1.
  static std::optional<Tier> tierOf(const unsigned char* address, bool ipv6) {
    const in_addr loopback{htonl(INADDR_LOOPBACK)};
    const in_addr any{htonl(INADDR_ANY)};
    if (!ipv6) {
      if (std::memcmp(address, &loopback, 4) == 0) return exactAddress;
      if (std::memcmp(address, &any, 4) == 0) return ipv4Any;
      return std::nullopt;
    }
    static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(address, &in6addr_any, 16) == 0) return ipv6Any;
    if (std::memcmp(address, kMappedPrefix, 12) == 0) {
      if (std::memcmp(address + 12, &loopback, 4) == 0) return exactAddress;
      // An IPv6 socket on the mapped any address is still an IPv6 one.
      if (std::memcmp(address + 12, &any, 4) == 0) return ipv6Any;
    }
    return std::nullopt;
  }
};

// The address of a table row's "address:port" field as bytes in network
// order: the kernel prints it as 32-bit words in memory order, each as a
// native integer.
template <std::size_t Words>
bool addressBytes(std::string_view hex, std::array<unsigned char, 16>& bytes) {
  if (hex.size() != Words * 8) {
    return false;
  }
  for (std::size_t i = 0; i < Words; ++i) {
    const auto word = hexValue(hex.substr(i * 8, 8));
    if (!word) {
      return false;
    }
    std::memcpy(bytes.data() + i * 4, &*word, 4);
  }
  return true;
}

void scanRow(std::string_view row, std::uint16_t port, uid_t user, bool ipv6, Scan& scan) {
  const auto fields = fieldsOf(row);
  const std::string_view local = fields[1];
  const auto colon = local.rfind(':');
  if (fields[3] != kListenState || colon == std::string_view::npos ||
      hexValue(local.substr(colon + 1)) != port) {
    return;
  }
  std::array<unsigned char, 16> address{};
  const std::string_view hex = local.substr(0, colon);
  if (!(ipv6 ? addressBytes<4>(hex, address) : addressBytes<1>(hex, address))) {
    return;
  }
  uid_t uid = 0;
  for (const char c : fields[7]) {
    if (c < '0' || c > '9') {
      return;
    }
    uid = uid * 10 + static_cast<uid_t>(c - '0');
  }
  scan.listener(address.data(), ipv6, uid, user);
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

// The first tier that holds a listener is the one the connection reaches;
// within it every listener must be the user's (sockets sharing a port are of
// one user, but one bound to a device does not show in the tables).
LoopbackListener verdict(const Scan& scan) {
  for (const auto& found : scan.tiers) {
    if (found.other) {
      return {ListenerOwner::anotherUser, *found.other};
    }
    if (found.any) {
      return {ListenerOwner::thisUser, 0};
    }
  }
  return {ListenerOwner::nobody, 0};
}

// The kernel's state number of a listening TCP socket.
constexpr unsigned kTcpListen = 10;
// The loopback interface's index, the same in every network namespace: a
// connection to 127.0.0.1 arrives on it, so a listener bound to it with
// SO_BINDTODEVICE takes the connection (before any other), and one bound to
// another interface never does.
constexpr std::uint32_t kLoopbackInterface = 1;

// Asks the kernel's socket diagnostics for the very socket that a connection
// from 127.0.0.1 to 127.0.0.1:`port` would reach: the kernel looks it up as
// it would for an arriving connection on the loopback interface (a listener
// on 127.0.0.1, on any address, or an IPv6 one that takes IPv4 too, unbound
// or bound to that interface; listeners sharing a port are always of one
// user), in a hash table and in microseconds. Nothing when the
// kernel gave no answer (errno set).
std::optional<LoopbackListener> askNetlink(std::uint16_t port, uid_t user) {
  FileDescriptor fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) {
    return std::nullopt;
  }
  struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = port;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = 1U << kTcpListen;
  // The listening side, and a peer on port 0, which no connection has: so
  // only a listener can match.
  const in_addr loopback{htonl(INADDR_LOOPBACK)};
  std::memcpy(request.body.id.idiag_src, &loopback, sizeof loopback);
  std::memcpy(request.body.id.idiag_dst, &loopback, sizeof loopback);
  request.body.id.idiag_sport = htons(port);
  request.body.id.idiag_dport = 0;
  request.body.id.idiag_if = kLoopbackInterface;
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
    return std::nullopt;
  }
  alignas(nlmsghdr) std::array<char, 8192> buffer{};
  ssize_t n = 0;
  while ((n = ::recv(fd.get(), buffer.data(), buffer.size(), 0)) < 0 && errno == EINTR) {
  }
  nlmsghdr header{};
  if (n < static_cast<ssize_t>(sizeof header)) {
    return std::nullopt;
  }
  std::memcpy(&header, buffer.data(), sizeof header);
  if (header.nlmsg_len > static_cast<std::size_t>(n) ||
      header.nlmsg_seq != request.header.nlmsg_seq) {
    return std::nullopt;
  }
  if (header.nlmsg_type == NLMSG_ERROR && header.nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
    nlmsgerr error{};
    std::memcpy(&error, buffer.data() + NLMSG_HDRLEN, sizeof error);
    if (error.error == -ENOENT) {
      return LoopbackListener{ListenerOwner::nobody, 0};
    }
    errno = -error.error;
    return std::nullopt;
  }
  if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::nullopt;
  }
  inet_diag_msg message{};
  std::memcpy(&message, buffer.data() + NLMSG_HDRLEN, sizeof message);
  if (message.idiag_state != kTcpListen) {
    return std::nullopt;
  }
  if (message.idiag_uid != user) {
    return LoopbackListener{ListenerOwner::anotherUser, message.idiag_uid};
  }
  return LoopbackListener{ListenerOwner::thisUser, 0};
}

}  // namespace

LoopbackListener loopbackListener(std::uint16_t port, uid_t user) {
  const auto owner = loopbackListenerByNetlink(port, user);
  return owner.owner != ListenerOwner::unknown ? owner : loopbackListenerFromTables(port, user);
}

LoopbackListener loopbackListenerByNetlink(std::uint16_t port, uid_t user) {
  return askNetlink(port, user).value_or(LoopbackListener{ListenerOwner::unknown, 0});
}

LoopbackListener loopbackListenerFromTables(std::uint16_t port, uid_t user) {
  Scan scan;
  if (!scanTable("/proc/net/tcp", port, user, false, scan) ||
      !scanTable("/proc/net/tcp6", port, user, true, scan)) {
    return {ListenerOwner::unknown, 0};
  }
  return verdict(scan);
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
