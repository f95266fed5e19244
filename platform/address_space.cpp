/*
 * Sorts socket addresses, and hosts given as text, into this machine, the local network or the
 * internet. Numeric addresses end in the same two range checks, ipv4Space() and ipv6Space(), the
 * first of which expects host byte order. hostAddressSpace() asks the resolver and keeps the most
 * private answer, while hostSpaceByName() goes by spelling alone. Null or truncated addresses and
 * failed lookups count as the internet.
 */
#include "platform/address_space.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

namespace kuv::platform {
namespace {

// An IPv4 address in host order against `prefix`/`bits`.
bool inRange(std::uint32_t address, std::uint32_t prefix, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (address & mask) == (prefix & mask);
}

AddressSpace ipv4Space(std::uint32_t address) {
  if (inRange(address, 0x7f000000, 8) || inRange(address, 0x00000000, 8)) {
    return AddressSpace::thisMachine;
  }
  if (inRange(address, 0x0a000000, 8) || inRange(address, 0xac100000, 12) ||
      inRange(address, 0xc0a80000, 16) || inRange(address, 0xa9fe0000, 16) ||
      inRange(address, 0x64400000, 10)) {
    return AddressSpace::localNetwork;
  }
  return AddressSpace::internet;
}

AddressSpace ipv6Space(const in6_addr& address) {
  const unsigned char* b = address.s6_addr;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMapped, sizeof kMapped) == 0) {
    std::uint32_t v4 = 0;
    std::memcpy(&v4, b + 12, 4);
    return ipv4Space(ntohl(v4));
  }
  if (IN6_IS_ADDR_LOOPBACK(&address) || IN6_IS_ADDR_UNSPECIFIED(&address)) {
    return AddressSpace::thisMachine;
  }
  // fc00::/7 unique-local, fe80::/10 link-local, fec0::/10 the old site-local.
  if ((b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0x80) == 0x80)) {
    // The two fe80 and fec0 ranges together fill fe80::/9, so one bit of the second byte covers
    // both. An address starting with fd passes the first test, as 0xfd & 0xfe is 0xfc.
    return AddressSpace::localNetwork;
  }
  return AddressSpace::internet;
}

struct AddrInfoFree {
  void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};

}  // namespace

AddressSpace addressSpaceOf(const sockaddr* address, socklen_t length) {
  if (address == nullptr) {
    return AddressSpace::internet;
  }
  // The length is checked first so that the copy never reads past a short address. Copying also
  // avoids relying on the caller's buffer being aligned for sockaddr_in.
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in v4{};
    std::memcpy(&v4, address, sizeof v4);
    return ipv4Space(ntohl(v4.sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, address, sizeof v6);
    return ipv6Space(v6.sin6_addr);
  }
  return AddressSpace::internet;
}

std::uint16_t portOf(const sockaddr* address, socklen_t length) {
  if (address == nullptr) {
    return 0;
  }
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in v4{};
    std::memcpy(&v4, address, sizeof v4);
    return ntohs(v4.sin_port);
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, address, sizeof v6);
    return ntohs(v6.sin6_port);
  }
  return 0;
}

AddressSpace hostAddressSpace(const std::string& host) {
  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  if (name.empty()) {
    return AddressSpace::internet;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    return AddressSpace::internet;
  }
  const std::unique_ptr<addrinfo, AddrInfoFree> owned(found);
  // Ordered from private to public, so the most private one is the smallest.
  auto space = AddressSpace::internet;
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    space = std::min(space, addressSpaceOf(at->ai_addr, at->ai_addrlen));
  }
  return space;
}

AddressSpace hostSpaceByName(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  in6_addr v6{};
  in_addr v4{};
  const std::string text(host);
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    return ipv6Space(v6);
  }
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return ipv4Space(ntohl(v4.s_addr));
  }
  // Literals were tried with the dot still on. Here "nas." becomes "nas", while "." becomes empty
  // and counts as the internet.
  if (!host.empty() && host.back() == '.') {
    host.remove_suffix(1);
  }
  std::string name(host);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (name.empty()) {
    return AddressSpace::internet;
  }
  const auto under = [&](std::string_view suffix) {
    // The name must be longer than the suffix, so ".local" by itself does not match.
    return name.size() > suffix.size() && name.ends_with(suffix);
  };
  // Has to precede the single-label test below, which would put "localhost" on the local network.
  if (name == "localhost" || under(".localhost")) {
    return AddressSpace::thisMachine;
  }
  if (name.find('.') == std::string::npos || under(".local") || under(".lan") ||
      under(".home.arpa") || under(".internal")) {
    return AddressSpace::localNetwork;
  }
  return AddressSpace::internet;
}

}  // namespace kuv::platform
