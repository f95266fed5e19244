#pragma once

// A hand-written HTTP server on an ephemeral loopback port that answers one
// connection with a response head and then whatever its body writer sends,
// at whatever pace: bodies cut short, dripping, or never ending. cpp-httplib
// always finishes what it announces, so it cannot play these.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/file_descriptor.hpp"

namespace kuv::test {

class RawHttpServer {
 public:
  // Sends bytes to the client; false once the client has gone or the server
  // is stopping.
  class Connection {
   public:
    bool send(std::string_view bytes) {
      std::size_t done = 0;
      while (done < bytes.size()) {
        if (stopping_) {
          return false;
        }
        const ssize_t n =
            ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          done += static_cast<std::size_t>(n);
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          pollfd writable{fd_, POLLOUT, 0};
          (void)::poll(&writable, 1, 100);
          continue;
        }
        return false;
      }
      return true;
    }
    // Waits, unless the server is stopping; false when it is.
    bool pause(std::chrono::milliseconds duration) {
      const auto end = std::chrono::steady_clock::now() + duration;
      while (!stopping_ && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return !stopping_;
    }

   private:
    friend class RawHttpServer;
    Connection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
    int fd_;
    const std::atomic<bool>& stopping_;
  };

  using BodyWriter = std::function<void(Connection&)>;

  // `head` is everything up to and including the empty line.
  RawHttpServer(std::string head, BodyWriter body)
      : head_(std::move(head)),
        body_(std::move(body)),
        listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_.get() < 0 ||
        ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 4) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serveOne(); });
  }
  ~RawHttpServer() {
    stopping_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  [[nodiscard]] bool listening() const { return port_ != 0; }
  [[nodiscard]] std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The head went out and the body writer has returned.
  [[nodiscard]] bool served() const { return served_; }

 private:
  void serveOne() {
    pollfd waiting{listener_.get(), POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
      if (::poll(&waiting, 1, 100) == 1) {
        break;
      }
    }
    if (stopping_ || (waiting.revents & POLLIN) == 0) {
      return;
    }
    platform::FileDescriptor connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.get() < 0) {
      return;
    }
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(connection.get(), buffer, sizeof buffer, 0);
      if (n <= 0) {
        return;
      }
      request.append(buffer, static_cast<std::size_t>(n));
    }
    Connection out(connection.get(), stopping_);
    if (!out.send(head_)) {
      return;
    }
    body_(out);
    served_ = true;
  }

  std::string head_;
  BodyWriter body_;
  platform::FileDescriptor listener_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> served_{false};
};

// The head of a 200 answer with an image type, a length when known (an
// endless body announces none and is sent until the client leaves), and any
// further header lines.
inline std::string imageHead(std::string_view extraLines = {}) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nConnection: close\r\n";
  head += extraLines;
  head += "\r\n";
  return head;
}

}  // namespace kuv::test
