#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "support/subprocess.hpp"

namespace kuv::test {

// A listener of another user on `address`:`port` ("127.0.0.1", "0.0.0.0", or
// "::" taking IPv4 too unless its shape says otherwise), as a neighbour on the same
// machine could open one while the desktop application is down: a small HTTP
// server run under `uid` (setpriv), which answers every request with
// `answer` (a JSON body, status 200) and records every byte it receives.
// How a foreign listener's socket is set up beyond its address.
struct ListenerShape {
  bool ipv6Only = false;  // for "::": IPv6 connections only (IPV6_V6ONLY)
  std::string device;     // bound to this interface (SO_BINDTODEVICE) when not empty
};

class ForeignListener {
 public:
  // Nothing when the listener could not be started (the port is taken, or
  // privileges cannot be dropped); the reason goes to the test's output.
  [[nodiscard]] static std::unique_ptr<ForeignListener> start(const std::string& address,
                                                              std::uint16_t port, uid_t uid,
                                                              const std::string& answer,
                                                              const ListenerShape& shape = {});
  ~ForeignListener();
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  // Stops the listener and returns everything it received, over all
  // connections.
  [[nodiscard]] std::string stopAndTakeReceived();

 private:
  explicit ForeignListener(std::unique_ptr<Subprocess> server) : server_(std::move(server)) {}
  std::unique_ptr<Subprocess> server_;
};

}  // namespace kuv::test
