#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

// Where an address leads, as browsers sort addresses before they let a page
// reach one: the user's own machine, the user's own network, or the internet.
// A page on the internet may reach neither of the first two through the user
// (a router's or a local service's GET endpoints would answer it).
namespace kuv::platform {

enum class AddressSpace {
  thisMachine,   // loopback, and the unspecified address (connecting to it reaches this machine)
  localNetwork,  // private, shared (carrier-grade NAT), link-local and unique-local addresses
  internet,      // everything else
};

// The space of a socket address (IPv4, IPv6, IPv4 mapped into IPv6); an
// address of another family counts as the internet.
[[nodiscard]] AddressSpace addressSpaceOf(const sockaddr* address, socklen_t length);

// The space of a host as a URL names it (a name, an IPv4 literal in dotted
// decimal, or an IPv6 literal with or without brackets), resolved now: the
// most private space among its addresses, so a name with any address on this
// computer or the local network counts as there. A host that cannot be
// resolved counts as the internet.
[[nodiscard]] AddressSpace hostAddressSpace(const std::string& host);

// The space of a host judged by how it is written, never by a lookup (which
// would ask the name's owner, who may answer differently each time): an
// address literal by its range; "localhost" and names under ".localhost" are
// this machine; a name of one label (an intranet host such as "nas") and
// names under ".local", ".lan", ".home.arpa" and ".internal" are the local
// network; every other name is the internet. One trailing dot is ignored.
[[nodiscard]] AddressSpace hostSpaceByName(std::string_view host);

// The port of a socket address; 0 for other families.
[[nodiscard]] std::uint16_t portOf(const sockaddr* address, socklen_t length);

}  // namespace kuv::platform
