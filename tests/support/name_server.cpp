/*
 * Answers DNS queries over UDP on loopback port 53 from a table of names, moving on to a name's
 * next address with each A lookup. The constructor binds the socket and starts a thread running
 * serve(), which passes each datagram to answer() and sends back what that returns. The lookup
 * counts are shared with callers of queriesFor() under lock_, and the destructor sets stopping_
 * and joins the thread before the members go away.
 */
#include "support/name_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <utility>

namespace kuv::test {
namespace {

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kNoError = 0;
constexpr std::uint16_t kNameError = 3;

void appendShort(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value >> 8U);
  out += static_cast<char>(value & 0xffU);
}

std::uint16_t shortAt(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8U) |
                                    static_cast<unsigned char>(bytes[at + 1]));
}

}  // namespace

NameServer::NameServer(std::map<std::string, std::vector<std::string>> answers)
    : answers_(std::move(answers)), socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Without the port no thread starts, and the descriptor of -1 is what listening() tests.
  if (socket_.get() < 0 ||
      ::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    socket_ = platform::FileDescriptor(-1);
    return;
  }
  thread_ = std::thread([this] { serve(); });
}

NameServer::~NameServer() {
  stopping_ = true;
  if (thread_.joinable()) {
    thread_.join();
  }
}

int NameServer::queriesFor(const std::string& name) const {
  std::lock_guard guard(lock_);
  const auto found = queries_.find(name);
  return found == queries_.end() ? 0 : found->second;
}

std::string NameServer::resolvConf() {
  // One attempt per server matters here: a repeated query would be counted again and would turn
  // the address list one step further.
  return "nameserver 127.0.0.1\noptions attempts:1 timeout:2\n";
}

void NameServer::serve() {
  while (!stopping_) {
    pollfd readable{socket_.get(), POLLIN, 0};
    // The 100 ms limit brings the loop back to stopping_ when no query comes, so the destructor's
    // join can finish.
    if (::poll(&readable, 1, 100) != 1) {
      continue;
    }
    std::string query(512, '\0');
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = ::recvfrom(socket_.get(), query.data(), query.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n <= 0) {
      continue;
    }
    query.resize(static_cast<std::size_t>(n));
    const std::string reply = answer(query);
    if (!reply.empty()) {
      (void)::sendto(socket_.get(), reply.data(), reply.size(), 0,
                     reinterpret_cast<const sockaddr*>(&from), fromLength);
    }
  }
}

std::string NameServer::answer(const std::string& query) {
  // The header, then one question: its name as labels, its type and class.
  constexpr std::size_t kHeader = 12;
  if (query.size() < kHeader + 5) {
    return {};
  }
  std::string name;
  std::size_t at = kHeader;
  while (at < query.size() && query[at] != 0) {
    const auto length = static_cast<unsigned char>(query[at]);
    // A length above 63 also catches compression pointers, whose top two bits are set. The bytes 7
    // "example" 3 "com" 0 give "example.com".
    if (length > 63 || at + 1 + length >= query.size()) {
      return {};
    }
    if (!name.empty()) {
      name += '.';
    }
    name += query.substr(at + 1, length);
    at += 1 + length;
  }
  if (at + 5 > query.size()) {
    return {};
  }
  // Here at stands on the name's closing zero, with two bytes of type and two of class after it,
  // hence 5. The reply repeats the client's spelling from this copy, while keys of answers_ must
  // be in lower case to be found.
  const std::string question = query.substr(kHeader, at + 5 - kHeader);
  const std::uint16_t type = shortAt(query, at + 1);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

  std::vector<in_addr> addresses;
  bool known = false;
  {
    std::lock_guard guard(lock_);
    ++queries_[name];
    const auto found = answers_.find(name);
    if (found != answers_.end() && !found->second.empty()) {
      known = true;
      if (type == kTypeA) {
        // Each lookup gets the next address, as a rebinding server turns
        // from the address it gave the browser to the one it is after.
        auto& turn = found->second;
        in_addr one{};
        if (::inet_pton(AF_INET, turn.front().c_str(), &one) == 1) {
          addresses.push_back(one);
        }
        // With two addresses the lookups get the first, the second, then the first again.
        std::rotate(turn.begin(), turn.begin() + 1, turn.end());
      }
    }
  }
  std::string reply = query.substr(0, 2);  // the query's id
  // A response, recursion desired and available, with its result code.
  appendShort(reply, static_cast<std::uint16_t>(0x8180U | (known ? kNoError : kNameError)));
  appendShort(reply, 1);
  // This is 0 for a known name asked for another type, which tells the client that the name exists
  // without such a record.
  appendShort(reply, static_cast<std::uint16_t>(addresses.size()));
  appendShort(reply, 0);
  appendShort(reply, 0);
  reply += question;
  for (const in_addr& address : addresses) {
    // The top two bits mark a pointer and the rest is offset 12, where the question's name starts
    // after the header.
    appendShort(reply, 0xc00c);  // the name, as in the question
    appendShort(reply, kTypeA);
    appendShort(reply, 1);  // class IN
    appendShort(reply, 0);  // time to live 0
    appendShort(reply, 0);
    appendShort(reply, 4);
    // inet_pton left the address in network byte order, so its bytes go out unchanged.
    reply.append(reinterpret_cast<const char*>(&address), 4);
  }
  return reply;
}

}  // namespace kuv::test
