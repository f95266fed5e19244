#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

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

// The space of a host as a URL names it (a name, an IPv4 literal, or an IPv6
// literal with or without brackets), resolved now: the most public space
// among its addresses, so a name that mixes public and private addresses
// counts as public. A host that cannot be resolved counts as the internet.
[[nodiscard]] AddressSpace hostAddressSpace(const std::string& host);

// The port of a socket address; 0 for other families.
[[nodiscard]] std::uint16_t portOf(const sockaddr* address, socklen_t length);

}  // namespace kuv::platform
