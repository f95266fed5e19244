// Who listens on a loopback port, as the kernel's socket diagnostics and its
// /proc tables say, for listeners of this process and of another user on
// every address a connection to 127.0.0.1 can reach, and on one it cannot.
#include "platform/loopback_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "platform/file_descriptor.hpp"
#include "support/foreign_listener.hpp"

namespace {

using kuv::platform::ListenerOwner;
using kuv::platform::LoopbackListener;

constexpr uid_t kOtherUser = 65534;

// A listening socket of this process on `address`, port 0 for any; its port.
struct OwnListener {
  kuv::platform::FileDescriptor fd{-1};
  std::uint16_t port = 0;
};

OwnListener listenOn(const std::string& address, std::uint16_t port = 0, bool ipv6Only = false,
                     const std::string& device = "") {
  const bool ipv6 = address.find(':') != std::string::npos;
  OwnListener own{kuv::platform::FileDescriptor(
                      ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
                  0};
  const int reuse = 1;
  (void)::setsockopt(own.fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (ipv6) {
    const int only = ipv6Only ? 1 : 0;
    (void)::setsockopt(own.fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    (void)::inet_pton(AF_INET6, address.c_str(), &a.sin6_addr);
    std::memcpy(&storage, &a, sizeof a);
    length = sizeof a;
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    (void)::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    std::memcpy(&storage, &a, sizeof a);
    length = sizeof a;
  }
  if (!device.empty() && ::setsockopt(own.fd.get(), SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                                      static_cast<socklen_t>(device.size())) != 0) {
    ADD_FAILURE() << "cannot bind to " << device << ": " << std::strerror(errno);
    return own;
  }
  if (::bind(own.fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      ::listen(own.fd.get(), 4) != 0 ||
      ::getsockname(own.fd.get(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    ADD_FAILURE() << "cannot listen on " << address << ": " << std::strerror(errno);
    return own;
  }
  own.port =
      ntohs(storage.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return own;
}

// Both ways of asking agree, and say `expected`.
void expectListener(std::uint16_t port, uid_t user, ListenerOwner expected, uid_t otherUid = 0) {
  for (const auto& [way, listener] :
       {std::pair{"netlink", kuv::platform::loopbackListenerByNetlink(port, user)},
        std::pair{"tables", kuv::platform::loopbackListenerFromTables(port, user)},
        std::pair{"either", kuv::platform::loopbackListener(port, user)}}) {
    SCOPED_TRACE(way);
    EXPECT_EQ(listener.owner, expected);
    if (expected == ListenerOwner::anotherUser) {
      EXPECT_EQ(listener.otherUid, otherUid);
    }
  }
}

// Tests running beside this one connect to loopback too, and a connection's
// own port comes from the same range as a listener's: a port found free a
// moment ago, or held by an IPv6-only listener, can meanwhile carry such a
// connection, which keeps another user's bind out. A few ports are tried.
constexpr int kPortTries = 5;

// Another user's listener on `address` at a port that was free.
struct Foreign {
  std::uint16_t port = 0;
  std::unique_ptr<kuv::test::ForeignListener> listener;
};

Foreign foreignListenerOnAFreePort(const std::string& address,
                                   const kuv::test::ListenerShape& shape = {}) {
  Foreign foreign;
  for (int attempt = 0; attempt < kPortTries && !foreign.listener; ++attempt) {
    {
      const auto probe = listenOn("127.0.0.1");
      foreign.port = probe.port;
    }
    foreign.listener =
        kuv::test::ForeignListener::start(address, foreign.port, kOtherUser, "{}", shape);
  }
  return foreign;
}

TEST(LoopbackListener, OwnListenersOnEveryReachableAddress) {
  const uid_t me = ::geteuid();
  for (const std::string address : {"127.0.0.1", "0.0.0.0", "::", "::ffff:127.0.0.1"}) {
    SCOPED_TRACE(address);
    const auto own = listenOn(address);
    ASSERT_NE(own.port, 0);
    expectListener(own.port, me, ListenerOwner::thisUser);
    // The same listener seen by someone else is another user's.
    expectListener(own.port, me + 1000, ListenerOwner::anotherUser, me);
  }
}

TEST(LoopbackListener, ListenersConnectionsToLoopbackCannotReachCountAsNobody) {
  const uid_t me = ::geteuid();
  for (const std::string address : {"127.0.0.2", "::1"}) {
    SCOPED_TRACE(address);
    const auto own = listenOn(address);
    ASSERT_NE(own.port, 0);
    expectListener(own.port, me, ListenerOwner::nobody);
  }
  // A port nobody listens on: one that was free a moment ago.
  std::uint16_t port = 0;
  {
    const auto own = listenOn("127.0.0.1");
    port = own.port;
  }
  expectListener(port, me, ListenerOwner::nobody);
}

TEST(LoopbackListener, AnotherUsersListener) {
  for (const std::string address : {"127.0.0.1", "::"}) {
    SCOPED_TRACE(address);
    auto [port, other] = foreignListenerOnAFreePort(address);
    ASSERT_TRUE(other);
    expectListener(port, ::geteuid(), ListenerOwner::anotherUser, kOtherUser);
    expectListener(port, kOtherUser, ListenerOwner::thisUser);
    EXPECT_EQ(kuv::platform::describeListener(port, kuv::platform::loopbackListener(port, 0)),
              "port=" + std::to_string(port) + " owner=65534");
    EXPECT_EQ(other->stopAndTakeReceived(), "");
  }
}

// Whether a connection to 127.0.0.1:`port` is taken by `own` (accepted
// there) rather than by another socket: what the kernel itself decided.
bool connectionReaches(const OwnListener& own, std::uint16_t port) {
  const kuv::platform::FileDescriptor client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    return false;
  }
  // The connection waits in the backlog of whichever listener took it.
  (void)::fcntl(own.fd.get(), F_SETFL, O_NONBLOCK);
  const kuv::platform::FileDescriptor accepted(
      ::accept4(own.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return accepted.get() >= 0;
}

// Where several listeners share a port, both ways pick the one the kernel
// hands a connection to 127.0.0.1: an IPv4 one wins over another user's
// IPv6-only one on any address (which the tables cannot tell from one that
// takes IPv4 too), and another user's IPv4 one wins over the user's
// IPv6-only one.
TEST(LoopbackListener, OfListenersSharingAPortTheOneTheKernelPicksCounts) {
  struct Case {
    const char* own;
    bool ownIpv6Only;
    const char* other;
    bool otherIpv6Only;
    ListenerOwner expected;
  };
  const Case cases[] = {
      {"0.0.0.0", false, "::", true, ListenerOwner::thisUser},
      {"127.0.0.1", false, "::", true, ListenerOwner::thisUser},
      {"::", true, "0.0.0.0", false, ListenerOwner::anotherUser},
      {"::", true, "127.0.0.1", false, ListenerOwner::anotherUser},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("own ") + c.own + ", another user's " + c.other);
    OwnListener own;
    std::unique_ptr<kuv::test::ForeignListener> other;
    for (int attempt = 0; attempt < kPortTries && !other; ++attempt) {
      own = listenOn(c.own, 0, c.ownIpv6Only);
      ASSERT_NE(own.port, 0);
      other = kuv::test::ForeignListener::start(c.other, own.port, kOtherUser, "{}",
                                                {c.otherIpv6Only, ""});
    }
    ASSERT_TRUE(other);
    expectListener(own.port, ::geteuid(), c.expected, kOtherUser);
    EXPECT_EQ(connectionReaches(own, own.port), c.expected == ListenerOwner::thisUser);
  }
}

// A listener bound to the loopback interface (SO_BINDTODEVICE) takes
// connections to 127.0.0.1 like any other, so its owner is what counts:
// the user's own is used, another user's is refused.
TEST(LoopbackListener, AListenerBoundToTheLoopbackInterfaceIsSeen) {
  const uid_t me = ::geteuid();
  const auto own = listenOn("127.0.0.1", 0, false, "lo");
  ASSERT_NE(own.port, 0);
  expectListener(own.port, me, ListenerOwner::thisUser);
  EXPECT_TRUE(connectionReaches(own, own.port));

  auto [port, other] = foreignListenerOnAFreePort("0.0.0.0", {false, "lo"});
  ASSERT_TRUE(other);
  expectListener(port, me, ListenerOwner::anotherUser, kOtherUser);
  EXPECT_EQ(other->stopAndTakeReceived(), "");
}

}  // namespace
