#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_descriptor.hpp"

namespace kuv::test {

// A name server on 127.0.0.1 port 53 of the test's own network namespace
// (scripts/in-private-net.sh), answering as a rebinding name server does:
// each A lookup of a name gets the next of its IPv4 addresses in turn, with
// a time to live of 0 so that nothing keeps an answer. Other lookups of a
// known name get no address; an unknown name does not exist. Programs reach
// it through a resolv.conf naming it (resolvConf()), mounted over
// /etc/resolv.conf in their own mount namespace.
class NameServer {
 public:
  explicit NameServer(std::map<std::string, std::vector<std::string>> answers);
  ~NameServer();
  NameServer(const NameServer&) = delete;
  NameServer& operator=(const NameServer&) = delete;

  // False when port 53 could not be had (no private network namespace).
  [[nodiscard]] bool listening() const { return socket_.get() >= 0; }
  // Lookups of `name` of any type so far.
  [[nodiscard]] int queriesFor(const std::string& name) const;
  // A resolv.conf that sends every lookup here, once, without waiting long.
  [[nodiscard]] static std::string resolvConf();

 private:
  void serve();
  [[nodiscard]] std::string answer(const std::string& query);

  std::map<std::string, std::vector<std::string>> answers_;
  platform::FileDescriptor socket_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex lock_;
  std::map<std::string, int> queries_;
  std::thread thread_;
};

}  // namespace kuv::test
