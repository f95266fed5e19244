#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// Who listens on a loopback port. A loopback port is not private: while the
// desktop application is down, any user of the machine can listen on its
// port and would be handed every credential and call meant for it. The
// kernel's socket tables (/proc/net/tcp and tcp6) name the owner of each
// listening socket.
namespace kuv::platform {

enum class ListenerOwner {
  thisUser,     // every listener that could take the connection is the user's
  anotherUser,  // at least one of them belongs to someone else
  nobody,       // none listens
  unknown,      // the socket tables cannot be read
};

struct LoopbackListener {
  ListenerOwner owner = ListenerOwner::unknown;
  uid_t otherUid = 0;  // the other user, for anotherUser
};

// The owner of the listener that a connection to 127.0.0.1:`port` reaches,
// asked afresh on every call: from the kernel's socket diagnostics
// (netlink), which find the very socket the kernel would hand the
// connection to; or, where those cannot be asked, from /proc/net/tcp and
// tcp6, read as the kernel picks: the listeners on 127.0.0.1 (IPv4, or IPv6
// on the mapped address) if there are any, else those on the IPv4 any
// address, else those on the IPv6 any address (which the tables do not show
// as IPv6-only or not), and every one of the chosen kind must be the user's.
[[nodiscard]] LoopbackListener loopbackListener(std::uint16_t port, uid_t user);

// The two ways, each on its own. The diagnostics answer from a hash lookup;
// reading /proc/net/tcp makes the kernel walk its whole table of connections
// (7 to 17 ms per read here, with 262,144 buckets). The tables are read
// through a small fixed buffer.
[[nodiscard]] LoopbackListener loopbackListenerByNetlink(std::uint16_t port, uid_t user);
[[nodiscard]] LoopbackListener loopbackListenerFromTables(std::uint16_t port, uid_t user);

// For a trace: "port=18766 owner=1001", "port=18766 owner=none", ...
[[nodiscard]] std::string describeListener(std::uint16_t port, const LoopbackListener& listener);

}  // namespace kuv::platform
