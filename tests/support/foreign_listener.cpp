/*
 * Runs a small Python HTTP server under another user id through setpriv and hands the bytes it
 * received back to the test. The server's standard output carries a ready line first and a hex
 * line at the end, and closing its standard input tells it to stop. start() returns an owner once
 * the ready line has been seen, stopAndTakeReceived() collects the record and releases the
 * process, and the destructor stops a server whose record was not asked for.
 */
#include "support/foreign_listener.hpp"

#include <chrono>
#include <iostream>

namespace kuv::test {
namespace {

// Serves until its standard input ends, then writes the received bytes,
// base16-encoded, as one line on standard output.
constexpr const char* kServer = R"PY(
import os, select, socket, sys
address, port, answer = sys.argv[1], int(sys.argv[2]), sys.argv[3].encode()
v6only, device = sys.argv[4] == "v6only", sys.argv[5]
family = socket.AF_INET6 if ":" in address else socket.AF_INET
listener = socket.socket(family, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
if family == socket.AF_INET6:
    listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1 if v6only else 0)
if device:
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, device.encode())
listener.bind((address, port))
listener.listen(16)
print("listening uid=%d" % os.getuid(), flush=True)
received = b""
while True:
    ready, _, _ = select.select([listener, sys.stdin], [], [])
    if sys.stdin in ready and not sys.stdin.buffer.read1(1):
        break
    if listener in ready:
        conn, _ = listener.accept()
        conn.settimeout(5)
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                part = conn.recv(65536)
                if not part:
                    break
                data += part
            head, _, body = data.partition(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":", 1)[1])
            while len(body) < length:
                part = conn.recv(65536)
                if not part:
                    break
                body += part
                data += part
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(answer) + answer)
        except OSError:
            pass
        received += data
        conn.close()
print(received.hex(), flush=True)
)PY";

// Decodes two hex digits at a time, so "4745" gives the bytes "GE"; a lone last digit is dropped.
std::string fromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

}  // namespace

std::unique_ptr<ForeignListener> ForeignListener::start(const std::string& address,
                                                        std::uint16_t port, uid_t uid,
                                                        const std::string& answer,
                                                        const ListenerShape& shape) {
  SpawnOptions options;
  options.program = "/usr/bin/setpriv";
  const std::string id = std::to_string(uid);
  // The group and the supplementary groups change along with the user. Python hands what follows
  // the -c script to it as sys.argv[1] onwards, so the address comes first and the order must
  // match the script's.
  options.args = {"--reuid=" + id,
                  "--regid=" + id,
                  "--clear-groups",
                  "/usr/bin/python3",
                  "-c",
                  kServer,
                  address,
                  std::to_string(port),
                  answer,
                  shape.ipv6Only ? "v6only" : "dual",
                  shape.device};
  options.cwd = "/";
  auto server = Subprocess::spawn(options);
  if (!server) {
    return nullptr;
  }
  // The server prints this line after listen(), so a client may connect as soon as start()
  // returns. The uid in it comes from os.getuid() and shows that the change of user took effect.
  const auto line = server->readStdoutLine(std::chrono::seconds(20));
  if (!line || *line != "listening uid=" + id) {
    std::cerr << "the listener of uid " << id << " did not start: " << server->stderrText() << "\n";
    return nullptr;
  }
  return std::unique_ptr<ForeignListener>(new ForeignListener(std::move(server)));
}

ForeignListener::~ForeignListener() {
  if (server_) {
    server_->closeStdin();
    (void)server_->wait(std::chrono::seconds(10));
  }
}

std::string ForeignListener::stopAndTakeReceived() {
  // End of input ends the server's loop, and it then prints the hex line, which has to be read
  // before server_ is released.
  server_->closeStdin();
  const auto line = server_->readStdoutLine(std::chrono::seconds(20));
  (void)server_->wait(std::chrono::seconds(10));
  // The destructor then finds nothing to stop. Call this method once per listener, since server_
  // is null from here on.
  server_.reset();
  return line ? fromHex(*line) : std::string("<no report from the listener>");
}

}  // namespace kuv::test
