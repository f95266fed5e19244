/*
 * Runs real BitTorrent clients, a tracker and a small HTTP server on the local machine, and drives
 * kuv-torrent against them. makeTorrent writes content and its torrent; the peer classes then
 * choose a port, spawn their program and keep it once listensOn sees that very process listening,
 * or may try again on another port. Constructors throw std::runtime_error when nothing comes up,
 * and destructors stop what was started. KuvTorrent reads event lines from a pipe in the caller's
 * thread, whereas KuvTorrentOnTerminal has a reader thread that fills two texts under a mutex.
 */
#include "support/torrent_peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/load_torrent.hpp>
#include <libtorrent/torrent_info.hpp>
#include <set>
#include <sstream>
#include <stdexcept>

#include "platform/file_descriptor.hpp"
#include "support/sandbox.hpp"

namespace kuv::test {

namespace {

using Fd = platform::FileDescriptor;

// Tries at a free port for a peer that must bind one itself: the port is free
// when picked, and only rarely taken by someone else before the peer binds it.
constexpr int kBindAttempts = 5;

// Port 0 leaves the choice to the kernel when the address is bound, which is how freeLoopbackPort
// uses it.
sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeWholeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Runs a helper program to its end and gives its stdout, or throws.
std::string runToEnd(const std::string& program, const std::vector<std::string>& args) {
  SpawnOptions options;
  options.program = program;
  options.args = args;
  options.closeStdinAtStart = true;
  auto child = Subprocess::spawn(options);
  if (!child) throw std::runtime_error("cannot start " + program);
  // The output is read to its end before the wait, since a helper blocked on a full pipe would not
  // exit.
  std::string out = child->readAllStdout(120s);
  const auto status = child->wait(120s);
  // A helper still running after the timeout has no status and counts as failed, like one with a
  // non-zero status.
  if (!status || *status != 0) {
    throw std::runtime_error(program + " failed: " + child->stderrText());
  }
  return out;
}

void waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout,
               const std::string& what) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is asked before the clock, so one that already holds succeeds even with a zero
  // timeout.
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error(what);
    std::this_thread::sleep_for(20ms);
  }
}

std::string percentEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // isalnum is undefined for negative values, which a plain char from 0x80 up can have.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4U];
      out += kHex[byte & 0xfU];
    }
  }
  return out;
}

// SIGTERM leaves the program 10 s to shut down by itself before SIGKILL; the second wait then
// reaps it. A child whose status is already stored gets no signal, so stopping it twice does no
// harm.
void stopChild(Subprocess& child) {
  child.sendSignal(SIGTERM);
  if (!child.wait(10s)) {
    child.sendSignal(SIGKILL);
    (void)child.wait(10s);
  }
}

// Waits until `child` listens on TCP `port`; false (with the reason in
// `error`) when it exits first or does not listen within `patience`.
bool awaitListening(Subprocess& child, int port, std::chrono::milliseconds patience,
                    std::chrono::milliseconds poll, const std::string& name, std::string& error) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  // Set in advance, so that running out of time leaves a reason too; an early exit replaces it
  // below.
  error = name + " does not listen";
  while (std::chrono::steady_clock::now() < deadline) {
    if (listensOn(child.pid(), port)) return true;
    // The wait is also the pause between two looks, and it returns soon after the child exits.
    if (child.wait(poll)) {
      error = name + " exited early: " + child.stderrText();
      return false;
    }
  }
  return false;
}

}  // namespace

// Binds to port 0 and reads back what the kernel picked. The socket closes on return, so another
// process can take the port before the caller binds it, and callers have to cope with that by
// trying again or failing.
int freeLoopbackPort() {
  Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopback(0);
  if (sock.get() < 0 ||
      ::bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot bind a loopback port");
  }
  socklen_t length = sizeof address;
  ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Looks for a listener held by this process, not merely for an open port. That tells the expected
// program from a stranger that took the port first, and no connection is made that the peer would
// notice.
bool listensOn(pid_t pid, int port) {
  // The kernel's socket tables name each listener's inode; the process's
  // descriptors name the inodes it holds.
  std::set<std::string> listeners;
  // Both tables are read, since a program may listen on an IPv6 socket instead of an IPv4 one.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      // The local address is hex, with the port after the last colon: "0100007F:1AE1" ends in
      // 0x1AE1, port 6881.
      const auto colon = local.rfind(':');
      // The kernel's code for the listening state, in hex as the table shows it.
      constexpr const char* kListen = "0A";
      if (!fields || state != kListen || colon == std::string::npos) continue;
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
      listeners.insert("socket:[" + inode + "]");
    }
  }
  if (listeners.empty()) return false;
  // If the process is gone, opening its folder fails and the loop has no entries. A descriptor
  // closed in between is skipped through linkError.
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code linkError;
    const auto target = std::filesystem::read_symlink(entry.path(), linkError);
    if (!linkError && listeners.count(target.string()) != 0) return true;
  }
  return false;
}

// True for a listener of whatever process, unlike listensOn. The test connection is closed on
// return.
bool acceptsConnections(int port) {
  Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = loopback(port);
  return sock.get() >= 0 &&
         ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

std::string pseudoRandomBytes(size_t size, uint64_t seed) {
  // splitmix64: fast, and every seed gives a different stream.
  std::string bytes(size, '\0');
  uint64_t state = seed;
  // Each round makes 8 bytes, stored lowest first, so the result does not depend on the machine's
  // byte order. The last round is cut to fit: 10 bytes take 8 and then 2. With the same seed, a
  // shorter size gives the beginning of a longer one.
  for (size_t i = 0; i < size; i += 8) {
    state += 0x9e3779b97f4a7c15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27U)) * 0x94d049bb133111ebULL;
    z ^= z >> 31U;
    for (size_t k = 0; k < 8 && i + k < size; ++k) {
      bytes[i + k] = static_cast<char>((z >> (8U * k)) & 0xffU);
    }
  }
  return bytes;
}

std::string sha256OfFile(const std::filesystem::path& path) {
  // sha256sum prints the digest, then a space and the name, so the text before the first space is
  // the digest. The "--" keeps a path that starts with a dash from being read as an option.
  const std::string out = runToEnd("/usr/bin/sha256sum", {"--", path.string()});
  return out.substr(0, out.find(' '));
}

std::optional<std::string> infohashOfTorrentFile(const std::filesystem::path& path) {
  lt::error_code ec;
  const lt::torrent_info info(path.string(), ec);
  // A file that libtorrent cannot load gives nothing instead of an exception.
  if (ec) return std::nullopt;
  std::ostringstream hex;
  hex << info.info_hashes().v1;
  return hex.str();
}

// An unreadable file, a root that is not a dictionary and a missing announce-list all give an
// empty result, so the caller cannot tell them apart.
std::vector<std::vector<std::string>> trackerTiersOfTorrentFile(const std::filesystem::path& path) {
  std::vector<std::vector<std::string>> tiers;
  const std::string bytes = readWholeFile(path);
  lt::error_code ec;
  const lt::bdecode_node root = lt::bdecode(bytes, ec);
  if (ec || root.type() != lt::bdecode_node::dict_t) return tiers;
  const lt::bdecode_node list = root.dict_find_list("announce-list");
  if (!list) return tiers;
  for (int i = 0; i < list.list_size(); ++i) {
    const lt::bdecode_node tier = list.list_at(i);
    std::vector<std::string> urls;
    // A tier that is not a list runs no round and stays as an empty tier, so the positions of the
    // others are kept.
    for (int j = 0; tier.type() == lt::bdecode_node::list_t && j < tier.list_size(); ++j) {
      urls.emplace_back(tier.list_string_value_at(j));
    }
    tiers.push_back(std::move(urls));
  }
  return tiers;
}

// Writes either one file or a folder of files under recipe.name, lets mktorrent describe it, and
// loads the result again for the infohash. The same recipe gives the same content.
TorrentFiles makeTorrent(const std::filesystem::path& contentDir,
                         const std::filesystem::path& torrentPath, const TorrentRecipe& recipe) {
  TorrentFiles files;
  files.name = recipe.name;
  files.size = recipe.size;
  // The recipe holds the exponent: 18 gives pieces of 1 << 18 = 262144 bytes.
  files.pieceLength = 1 << recipe.pieceLengthLog2;
  files.content = contentDir / recipe.name;
  if (recipe.files.empty()) {
    files.bytes = pseudoRandomBytes(recipe.size, recipe.seed);
    writeWholeFile(files.content, files.bytes);
  } else {
    // With a list of files the size is their sum and recipe.size is not used. files.bytes stays
    // empty in this case.
    files.size = 0;
    for (size_t i = 0; i < recipe.files.size(); ++i) {
      const auto& [path, size] = recipe.files[i];
      std::filesystem::create_directories((files.content / path).parent_path());
      // The index is added to the seed so that files of one torrent differ; with equal seeds,
      // files of the same size would be identical.
      writeWholeFile(files.content / path, pseudoRandomBytes(size, recipe.seed + i));
      files.size += size;
    }
  }
  files.torrent = torrentPath;
  // mktorrent does not write over an existing file, and makeTrackedTorrent may come here several
  // times with one path. Removing a file that does not exist is no error.
  std::filesystem::remove(torrentPath);

  std::vector<std::string> args{
      "-l", std::to_string(recipe.pieceLengthLog2), "-t", "1", "-o", torrentPath.string()};
  // Without an announce URL or a web seed the option is left out altogether.
  if (!recipe.announce.empty()) args.insert(args.end(), {"-a", recipe.announce});
  if (!recipe.webSeed.empty()) args.insert(args.end(), {"-w", recipe.webSeed});
  args.push_back(files.content.string());
  (void)runToEnd("/usr/bin/mktorrent", args);

  files.torrentBytes = readWholeFile(torrentPath);
  lt::error_code ec;
  // Loading the file proves that it is readable and gives the infohash that the magnet link and
  // the tracker's whitelist need.
  const lt::torrent_info info(torrentPath.string(), ec);
  if (ec) throw std::runtime_error("mktorrent wrote an unreadable torrent: " + ec.message());
  std::ostringstream hex;
  hex << info.info_hashes().v1;
  files.infohash = hex.str();
  // The name goes in as it is, so it should hold just characters that need no encoding in a URI;
  // the tracker's URL is encoded.
  files.magnet = "magnet:?xt=urn:btih:" + files.infohash + "&dn=" + recipe.name;
  if (!recipe.announce.empty()) {
    files.magnet += "&tr=" + percentEncode(recipe.announce);
  }
  return files;
}

// ---------------------------------------------------------------- tracker

Opentracker::Opentracker(const std::vector<std::string>& infohashes, int port)
    : infohashes_(infohashes) {
  // opentracker drops to "nobody" and chroots into its directory, so the
  // directory must not be a private 0700 sandbox under /tmp.
  std::string pattern = "/var/tmp/kuv-tracker-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp for tracker");
  // mkdtemp has replaced the XXXXXX in `pattern` by now, so this is the real path.
  dir_ = pattern;
  ::chmod(dir_.c_str(), 0755);
  // The file has to exist before the start, because the command line names it.
  writeWhitelist();

  // The TCP and the UDP port are the same number; retry when the pick is
  // taken by the time opentracker binds it.
  for (int attempt = 0; attempt < (port > 0 ? 1 : kBindAttempts) && !process_; ++attempt) {
    // A port given by the caller gets a single try: makeTrackedTorrent has already written it into
    // the torrent's announce URL, so a different one would be of no use.
    port_ = port > 0 ? port : freeLoopbackPort();
    SpawnOptions options;
    options.program = "/usr/bin/opentracker";
    options.args = {"-i", "127.0.0.1",
                    "-p", std::to_string(port_),
                    "-P", std::to_string(port_),
                    "-d", dir_.string(),
                    "-u", "nobody",
                    "-w", "whitelist"};
    options.closeStdinAtStart = true;
    auto child = Subprocess::spawn(options);
    if (!child) continue;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Waits up to 10 s for the listener, with the 20 ms wait on the child as the pause.
    while (std::chrono::steady_clock::now() < deadline && !listensOn(child->pid(), port_)) {
      if (child->wait(20ms)) break;  // exited: port taken or refused
    }
    // Asked once more because the loop ends on success, on exit and on timeout alike. A child that
    // is not kept is killed and reaped when `child` goes out of scope, before the next try.
    if (listensOn(child->pid(), port_)) process_ = std::move(child);
  }
  // The destructor does not run for an object whose constructor throws, so the folder is removed
  // here.
  if (!process_) {
    std::filesystem::remove_all(dir_);
    throw std::runtime_error("opentracker did not start");
  }
}

Opentracker::~Opentracker() {
  // The tracker is stopped before the folder it works in is removed.
  if (process_) stopChild(*process_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string Opentracker::announceUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/announce";
}

void Opentracker::writeWhitelist() const {
  std::string text;
  for (const auto& hash : infohashes_) text += hash + "\n";
  const auto path = dir_ / "whitelist";
  writeWholeFile(path, text);
  ::chmod(path.c_str(), 0644);
}

// The file is rewritten before the signal, since SIGHUP makes opentracker read its whitelist
// again. The call does not wait for that to happen.
void Opentracker::allow(const std::string& infohash) {
  infohashes_.push_back(infohash);
  writeWhitelist();
  process_->sendSignal(SIGHUP);
}

// The torrent names the tracker's port and the tracker's whitelist needs the torrent's infohash,
// so the port is picked before either is made. When the tracker cannot start there, the torrent is
// made again with a new port; after kBindAttempts failures the last message is thrown.
TrackedTorrent makeTrackedTorrent(const std::filesystem::path& contentDir,
                                  const std::filesystem::path& torrentPath, TorrentRecipe recipe) {
  std::string lastError;
  for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
    const int port = freeLoopbackPort();
    recipe.announce = "http://127.0.0.1:" + std::to_string(port) + "/announce";
    // This stands outside the try block: a failure to make the torrent goes straight to the
    // caller, as another port would not help.
    TrackedTorrent tracked{makeTorrent(contentDir, torrentPath, recipe), nullptr};
    try {
      tracked.tracker =
          std::make_unique<Opentracker>(std::vector<std::string>{tracked.files.infohash}, port);
      return tracked;
    } catch (const std::runtime_error& e) {
      lastError = e.what();
    }
  }
  throw std::runtime_error(lastError);
}

// ---------------------------------------------------------------- aria2c

Aria2Options seederOptions(const std::filesystem::path& torrent, const std::filesystem::path& dir) {
  Aria2Options options;
  options.torrent = torrent;
  options.dir = dir;
  options.seed = true;
  return options;
}

Aria2Options leecherOptions(const std::filesystem::path& torrent,
                            const std::filesystem::path& dir) {
  Aria2Options options;
  options.torrent = torrent;
  options.dir = dir;
  // Asking the tracker every second lets a leecher find peers that announce themselves after it
  // has started.
  options.trackerInterval = 1;
  return options;
}

namespace {

// Only spawns the program; the caller waits until it listens. dhtPort matters just when a DHT
// entry point is given.
std::unique_ptr<Subprocess> startAria2(const Aria2Options& o, int port, int dhtPort) {
  std::vector<std::string> args{
      "--dir=" + o.dir.string(),
      "--enable-dht6=false",
      "--bt-enable-lpd=false",
      "--interface=" + o.address,
      "--listen-port=" + std::to_string(port),
      "--quiet=true",
      "--console-log-level=error",
      "--file-allocation=none",
      "--auto-save-interval=0",
      "--bt-save-metadata=false",
  };
  if (o.seed) {
    // Ratio 0.0 without a seed time: seed until stopped.
    args.insert(args.end(), {"--bt-seed-unverified=true", "--seed-ratio=0.0"});
  } else {
    // With a seed time of 0, aria2c exits once the download is complete, so a test can wait for
    // its exit status.
    args.emplace_back("--seed-time=0");
    args.emplace_back(std::string("--check-integrity=") + (o.checkExisting ? "true" : "false"));
  }
  // Zero means that the option is left out and aria2c keeps its own default; the two limits below
  // work the same way.
  if (o.trackerInterval > 0)
    args.push_back("--bt-tracker-interval=" + std::to_string(o.trackerInterval));
  if (o.maxUploadLimit > 0)
    args.push_back("--max-upload-limit=" + std::to_string(o.maxUploadLimit));
  if (o.maxDownloadLimit > 0) {
    args.push_back("--max-download-limit=" + std::to_string(o.maxDownloadLimit));
  }
  if (!o.dhtEntryPoint.empty()) {
    // The DHT listens on the address given by --interface.
    args.insert(args.end(), {"--enable-dht=true", "--dht-entry-point=" + o.dhtEntryPoint,
                             "--dht-listen-port=" + std::to_string(dhtPort),
                             "--dht-file-path=" + (o.dir / ".aria2-dht.dat").string()});
  } else {
    args.emplace_back("--enable-dht=false");
  }
  args.emplace_back(std::string("--enable-peer-exchange=") + (o.peerExchange ? "true" : "false"));
  args.insert(args.end(), o.extraArgs.begin(), o.extraArgs.end());
  // The torrent comes last, after the options.
  args.push_back(o.torrent.string());

  SpawnOptions options;
  options.program = "/usr/bin/aria2c";
  options.args = args;
  options.closeStdinAtStart = true;
  auto child = Subprocess::spawn(options);
  if (!child) throw std::runtime_error("cannot start aria2c");
  return child;
}

}  // namespace

Aria2Peer::Aria2Peer(const Aria2Options& o) {
  std::string lastError;
  for (int attempt = 0; attempt < kBindAttempts && !process_; ++attempt) {
    // The caller's port is used for the first try alone. Later tries take a new one, so the port
    // in use has to be read from the object.
    const int port = attempt == 0 && o.firstPort > 0 ? o.firstPort : freeLoopbackPort();
    // Zero stands for no DHT port, in which case the command line does not mention one.
    const int dhtPort = o.dhtEntryPoint.empty() ? 0 : freeLoopbackPort();
    auto child = startAria2(o, port, dhtPort);
    // Ready once it listens for peers; it ends by itself when the port was
    // taken in the meantime.
    if (awaitListening(*child, port, 20s, 20ms, "aria2c", lastError)) {
      port_ = port;
      dhtPort_ = dhtPort;
      process_ = std::move(child);
    } else {
      // The failed child must be gone before the next one starts, since both would use the same
      // download folder.
      stopChild(*child);
    }
  }
  if (!process_) throw std::runtime_error(lastError);
}

Aria2Peer::~Aria2Peer() {
  stop();
}

std::optional<int> Aria2Peer::wait(std::chrono::milliseconds timeout) {
  return process_->wait(timeout);
}

// process_ is kept after stopping, so that wait and log still work. The destructor's second stop
// then finds the status stored.
void Aria2Peer::stop() {
  if (process_) stopChild(*process_);
}

std::string Aria2Peer::log() {
  return process_->stderrText();
}

// ---------------------------------------------------------------- other clients

const char* clientName(PeerClient client) {
  switch (client) {
    case PeerClient::Aria2:
      return "aria2c";
    case PeerClient::Rtorrent:
      return "rtorrent";
    case PeerClient::Qbittorrent:
      return "qbittorrent-nox";
    case PeerClient::Ctorrent:
      return "ctorrent";
  }
  // Reached just for a value outside the enumeration.
  return "?";
}

namespace {

// Builds the command line for one client and writes the settings it needs into o.stateDir, which
// is why ClientPeer clears that folder before calling. Paths are made absolute because ctorrent
// runs in another working directory.
SpawnOptions clientCommand(const ClientOptions& o, int port) {
  const std::string dir = std::filesystem::absolute(o.dir).string();
  const std::string state = std::filesystem::absolute(o.stateDir).string();
  const std::string torrent = std::filesystem::absolute(o.torrent).string();
  SpawnOptions options;
  options.closeStdinAtStart = true;
  switch (o.client) {
    case PeerClient::Rtorrent:
      // Daemon mode: no terminal interface, the torrent started at once.
      options.program = "/usr/bin/rtorrent";
      // The port range has the same first and last number, and random choice is switched off, so
      // the client cannot move to a port that the caller does not look at.
      options.args = {"-n",
                      "-b",
                      o.address,
                      "-p",
                      std::to_string(port) + "-" + std::to_string(port),
                      "-d",
                      dir,
                      "-s",
                      state,
                      "-o",
                      "system.daemon.set=true",
                      "-o",
                      "protocol.pex.set=no",
                      "-o",
                      "network.port_random.set=no"};
      if (o.dhtNode.empty()) {
        options.args.insert(options.args.end(), {"-o", "dht.mode.set=disable"});
      } else {
        // A node can only be added once the DHT runs, which is after the
        // command line: scheduled commands add it from the first second on
        // and announce the torrent, both every 2 s. Added once, the node
        // was never announced to in 60 s in 1 run of 4; announcing on its
        // own schedule, rtorrent took 7-37 s in the others.
        const std::filesystem::path rc = o.stateDir / "dht.rc";
        writeWholeFile(rc, "schedule2 = dht_node, 1, 2, \"dht.add_node=" + o.dhtNode +
                               "\"\nschedule2 = announce, 2, 2, "
                               "\"d.multicall2=main,d.tracker_announce=\"\n");
        options.args.insert(
            options.args.end(),
            {"-o", "dht.mode.set=on", "-o", "dht.port.set=" + std::to_string(freeLoopbackPort()),
             "-o", "import=" + std::filesystem::absolute(rc).string()});
      }
      // The torrent comes after the settings, so that it starts with them in force.
      options.args.insert(options.args.end(), {"-o", "load.start=" + torrent});
      break;
    case PeerClient::Qbittorrent: {
      // The legal notice would otherwise wait for an answer on stdin; the web
      // interface cannot be switched off, so it gets a port of its own.
      writeWholeFile(o.stateDir / "qBittorrent" / "config" / "qBittorrent.conf",
                     "[LegalNotice]\nAccepted=true\n[BitTorrent]\n"
                     "Session\\Port=" +
                         std::to_string(port) +
                         "\n"
                         "Session\\InterfaceAddress=" +
                         o.address +
                         "\n"
                         "Session\\DHTEnabled=false\nSession\\PeXEnabled=false\n"
                         "Session\\LSDEnabled=" +
                         (o.localDiscovery ? "true" : "false") +
                         "\nSession\\QueueingSystemEnabled=false\n"
                         "[Preferences]\nConnection\\UPnP=false\n"
                         "WebUI\\Address=" +
                         o.address +
                         "\n"
                         "WebUI\\Port=" +
                         std::to_string(freeLoopbackPort()) + "\n");
      options.program = "/usr/bin/qbittorrent-nox";
      options.args = {"--profile=" + state, "--save-path=" + dir};
      // A seeder takes the content on disk as complete instead of hashing it first; ctorrent's -f
      // below does the same.
      if (o.seed) options.args.emplace_back("--skip-hash-check");
      options.args.push_back(torrent);
      break;
    }
    case PeerClient::Ctorrent:
      // It saves under the torrent's name in its working directory; -e is
      // the hours it seeds once complete.
      options.program = "/usr/bin/ctorrent";
      options.args = {"-e", o.seed ? "24" : "0",  "-i", o.address,
                      "-p", std::to_string(port), "-b", state + "/bitfield"};
      if (o.seed) options.args.emplace_back("-f");
      options.args.push_back(torrent);
      options.cwd = dir;
      break;
    // ClientPeer hands this client to Aria2Peer before it comes here, so the case just completes
    // the switch.
    case PeerClient::Aria2:
      break;
  }
  return options;
}

}  // namespace

// After success exactly one of aria2_ and process_ is set, and log and the destructor depend on
// which. port_ is set in both cases.
ClientPeer::ClientPeer(const ClientOptions& o) {
  if (o.client == PeerClient::Aria2) {
    Aria2Options aria2 =
        o.seed ? seederOptions(o.torrent, o.dir) : leecherOptions(o.torrent, o.dir);
    aria2.address = o.address;
    aria2_ = std::make_unique<Aria2Peer>(aria2);
    port_ = aria2_->port();
    return;
  }
  std::filesystem::create_directories(o.dir);
  std::string lastError = std::string(clientName(o.client)) + " does not listen";
  for (int attempt = 0; attempt < kBindAttempts && !process_; ++attempt) {
    // The state is wiped for each try, so that no session data or old port carries over. o.dir is
    // kept, because a seeder's content lies there.
    std::filesystem::remove_all(o.stateDir);
    std::filesystem::create_directories(o.stateDir);
    const int port = freeLoopbackPort();
    auto child = Subprocess::spawn(clientCommand(o, port));
    if (!child) throw std::runtime_error(std::string("cannot start ") + clientName(o.client));
    if (awaitListening(*child, port, 30s, 50ms, clientName(o.client), lastError)) {
      port_ = port;
      process_ = std::move(child);
    } else {
      // Stopped before the next round removes the state folder under it.
      stopChild(*child);
    }
  }
  if (!process_) throw std::runtime_error(lastError);
}

ClientPeer::~ClientPeer() {
  if (process_) stopChild(*process_);
}

std::string ClientPeer::log() {
  // Aria2Peer holds the process in this case, and process_ is null.
  if (aria2_) return aria2_->log();
  return process_ ? process_->stderrText() : std::string();
}

// ---------------------------------------------------------------- DHT

void enterNetworkWithDefaultRoute(const std::vector<std::string>& addresses) {
  // Moves the calling thread into an empty network namespace, which needs the matching privilege.
  // Threads and children it creates later inherit the namespace, and nothing here leads back, so
  // this has to come before the peers are started.
  if (::unshare(CLONE_NEWNET) != 0) {
    throw std::runtime_error(std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno));
  }
  // The commands run in this order: the links must exist and be up before an address and the
  // default route can use them. A veth end has a carrier only while its partner is up as well, so
  // both are raised. A new namespace starts with even the loopback device down.
  std::vector<std::vector<std::string>> commands{
      {"link", "set", "lo", "up"},
      {"link", "add", "kuvnet0", "type", "veth", "peer", "name", "kuvnet1"},
      {"link", "set", "kuvnet1", "up"},
      {"link", "set", "kuvnet0", "up"}};
  for (const std::string& address : addresses) {
    commands.push_back({"addr", "add", address, "dev", "kuvnet0"});
  }
  commands.push_back({"route", "add", "default", "dev", "kuvnet0"});
  // Name lookups would now wait seconds for an answer that never comes (the
  // engine starts its DHT only once its bootstrap names are looked up): the
  // system's name servers are made unreachable, so that they fail at once.
  std::ifstream resolver("/etc/resolv.conf");
  for (std::string line; std::getline(resolver, line);) {
    std::istringstream words(line);
    std::string key, server;
    in_addr ip{};
    if (words >> key >> server && key == "nameserver" &&
        ::inet_pton(AF_INET, server.c_str(), &ip) == 1) {
      commands.push_back({"route", "add", "unreachable", server + "/32"});
    }
  }
  // The first command that fails throws, and the thread then stays in the half-prepared namespace.
  for (const auto& command : commands) (void)runToEnd("/usr/sbin/ip", command);
}

namespace {

// Writes the client's settings into stateDir and returns the command. The caller must have cleared
// the folder, and the port has to be the one it will look for.
SpawnOptions dhtNodeCommand(DhtNodeClient client, const std::string& address,
                            const std::filesystem::path& stateDir, int port) {
  const std::string state = std::filesystem::absolute(stateDir).string();
  SpawnOptions options;
  options.closeStdinAtStart = true;
  if (client == DhtNodeClient::Transmission) {
    // The DHT on, everything else that could find or reach peers off.
    writeWholeFile(stateDir / "settings.json",
                   "{\"bind-address-ipv4\": \"" + address +
                       "\", \"dht-enabled\": true, \"lpd-enabled\": false, "
                       "\"pex-enabled\": false, \"utp-enabled\": false, "
                       "\"port-forwarding-enabled\": false, \"peer-port\": " +
                       std::to_string(port) + "}\n");
    // transmission-cli needs a torrent to work on, so the node gets a small one of its own, 64 KiB
    // of generated content with no tracker.
    TorrentRecipe own;
    own.size = 64 * 1024;
    own.seed = 77;
    const TorrentFiles files = makeTorrent(stateDir / "own", stateDir / "own.torrent", own);
    options.program = "/usr/bin/transmission-cli";
    options.args = {"-g", state,
                    "-w", (stateDir / "own").string(),
                    "-p", std::to_string(port),
                    "-M", files.torrent.string()};
    return options;
  }
  // The legal notice would otherwise wait for an answer on stdin.
  writeWholeFile(stateDir / "qBittorrent" / "config" / "qBittorrent.conf",
                 "[LegalNotice]\nAccepted=true\n[BitTorrent]\nSession\\Port=" +
                     std::to_string(port) + "\nSession\\InterfaceAddress=" + address +
                     "\nSession\\DHTEnabled=true\nSession\\PeXEnabled=false\n"
                     "Session\\LSDEnabled=false\n[Preferences]\nConnection\\UPnP=false\n"
                     "WebUI\\Address=" +
                     address + "\nWebUI\\Port=" + std::to_string(freeLoopbackPort()) + "\n");
  options.program = "/usr/bin/qbittorrent-nox";
  // No torrent is named: this client also runs without one and serves as a bare DHT node.
  options.args = {"--profile=" + state};
  return options;
}

}  // namespace

// Listening on TCP is taken as the sign of readiness. Both clients run their DHT on the UDP port
// of the same number, so port_ serves for DHT queries as well.
DhtNode::DhtNode(std::string address, const std::filesystem::path& stateDir, DhtNodeClient client)
    : address_(std::move(address)) {
  const std::string name =
      client == DhtNodeClient::Transmission ? "transmission-cli" : "qbittorrent-nox";
  std::string lastError = name + " does not listen";
  for (int attempt = 0; attempt < kBindAttempts && !process_; ++attempt) {
    // Old settings and a stored DHT table from an earlier try would otherwise be read again. The
    // command's builder creates the folder anew.
    std::filesystem::remove_all(stateDir);
    const int port = freeLoopbackPort();
    auto child = Subprocess::spawn(dhtNodeCommand(client, address_, stateDir, port));
    if (!child) throw std::runtime_error("cannot start " + name);
    if (awaitListening(*child, port, 30s, 50ms, name, lastError)) {
      port_ = port;
      process_ = std::move(child);
    } else {
      stopChild(*child);
    }
  }
  if (!process_) throw std::runtime_error(lastError);
}

DhtNode::~DhtNode() {
  if (process_) stopChild(*process_);
}

std::string DhtNode::log() {
  return process_ ? process_->stderrText() : std::string();
}

namespace {

// The length in bytes, a colon, then the bytes: "abc" gives "3:abc". Zero bytes are allowed in the
// content.
std::string bencodedString(const std::string& bytes) {
  return std::to_string(bytes.size()) + ":" + bytes;
}

std::string compactEndpoint(const std::string& address, int port) {
  in_addr ip{};
  if (::inet_pton(AF_INET, address.c_str(), &ip) != 1) {
    throw std::runtime_error("not an IPv4 address: " + address);
  }
  // inet_pton has already stored the address in network order, so its bytes are copied unchanged.
  std::string bytes(reinterpret_cast<const char*>(&ip), 4);
  bytes += static_cast<char>((port >> 8) & 0xff);
  bytes += static_cast<char>(port & 0xff);
  return bytes;
}

}  // namespace

// Sends one get_peers query over UDP and reads one datagram. An empty result can mean a failed
// send, no answer in time or an answer without peers, so a caller waiting for a peer to appear has
// to ask again.
std::vector<std::string> dhtPeersAt(const std::string& address, int port,
                                    const std::string& infohash,
                                    std::chrono::milliseconds timeout) {
  std::string hash;
  // Two hex digits make one byte, so 40 digits give the 20 bytes of the hash. A pair that is not
  // hex makes stoi throw.
  for (size_t i = 0; i + 1 < infohash.size(); i += 2) {
    hash += static_cast<char>(std::stoi(infohash.substr(i, 2), nullptr, 16));
  }
  // Bencoded keys must be in sorted order: "id" before "info_hash", and a, q, t, y outside. The
  // sender's node id is twenty times 'k', the length the protocol asks for.
  const std::string query = "d1:ad2:id" + bencodedString(std::string(20, 'k')) + "9:info_hash" +
                            bencodedString(hash) + "e1:q9:get_peers1:t2:gp1:y1:qe";
  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to = loopback(port);
  ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  if (sock.get() < 0 || ::sendto(sock.get(), query.data(), query.size(), 0,
                                 reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    return {};
  }
  pollfd ready{sock.get(), POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return {};
  std::string reply(65536, '\0');
  const ssize_t n = ::recv(sock.get(), reply.data(), reply.size(), 0);
  if (n <= 0) return {};
  reply.resize(static_cast<size_t>(n));
  // The answer's "values": a list of 6-byte compact peer addresses.
  std::vector<std::string> peers;
  // The reply is searched as text instead of being decoded. "6:valuesl" has 9 characters, so the
  // step below lands on the first entry of the list.
  size_t at = reply.find("6:valuesl");
  if (at == std::string::npos) return peers;
  at += 9;
  // An entry is "6:" and 6 bytes, 8 in all. The size test keeps the reads inside the reply, and
  // the list's closing "e" ends the loop.
  while (at + 8 <= reply.size() && reply.compare(at, 2, "6:") == 0) {
    const auto* p = reinterpret_cast<const unsigned char*>(reply.data() + at + 2);
    // The port's high byte comes first: 0x1a and 0xe1 give 26 * 256 + 225 = 6881.
    peers.push_back(std::to_string(p[0]) + "." + std::to_string(p[1]) + "." + std::to_string(p[2]) +
                    "." + std::to_string(p[3]) + ":" + std::to_string(p[4] << 8 | p[5]));
    at += 8;
  }
  return peers;
}

std::string dhtTableNaming(const std::vector<std::pair<std::string, int>>& nodes) {
  // {"dht state": {"nodes": [compact IPv4 endpoint, ...]}}
  std::string list;
  for (const auto& [address, port] : nodes) list += bencodedString(compactEndpoint(address, port));
  // The three closing letters end the list, the inner dictionary and the outer one. Without nodes
  // the list is empty but still well-formed.
  return "d9:dht stated5:nodesl" + list + "eee";
}

// Counts the bytes of those 16 KiB blocks that equal the reference at the same place, so it can
// measure a download whose pieces arrive out of order. A reference of 40000 bytes has blocks of
// 16384, 16384 and 7232; a correct file cut at 20000 bytes gives 16384, because its second block
// is incomplete.
int64_t bytesMatching(const std::filesystem::path& file, const std::string& reference) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return 0;
  const std::string bytes = readWholeFile(file);
  constexpr size_t kBlock = 16 * 1024;
  int64_t matching = 0;
  for (size_t offset = 0; offset < reference.size() && offset < bytes.size(); offset += kBlock) {
    const size_t length = std::min(kBlock, reference.size() - offset);
    if (offset + length <= bytes.size() &&
        bytes.compare(offset, length, reference, offset, length) == 0) {
      matching += static_cast<int64_t>(length);
    }
  }
  return matching;
}

// Names the temporary entries still in the folder itself; subfolders are not searched. A folder
// that cannot be opened gives an empty list.
std::vector<std::string> leftovers(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".kuv-source-") || name.starts_with(".kuv-meta.torrent.") ||
        name.ends_with(".tmp")) {
      names.push_back(name);
    }
  }
  return names;
}

// ---------------------------------------------------------------- HTTP

TorrentHttpServer::TorrentHttpServer(std::string torrentBytes, std::string fileUrl)
    : server_(std::make_unique<httplib::Server>()) {
  auto& s = *server_;
  // The logger runs on the server's own threads, hence the mutex around the text that
  // lastUserAgent reads.
  s.set_logger([this](const httplib::Request& request, const httplib::Response&) {
    ++requests_;
    const std::lock_guard lock(agentMutex_);
    lastUserAgent_ = request.get_header_value("User-Agent");
  });
  s.Get("/t.torrent",
        [bytes = std::move(torrentBytes)](const httplib::Request&, httplib::Response& r) {
          r.set_content(bytes, "application/x-bittorrent");
        });
  s.Get("/moved", [](const httplib::Request&, httplib::Response& r) {
    r.status = 301;
    r.set_header("Location", "/t.torrent");
  });
  s.Get("/to-file", [url = std::move(fileUrl)](const httplib::Request&, httplib::Response& r) {
    r.status = 302;
    r.set_header("Location", url);
  });
  s.Get("/empty", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("", "application/x-bittorrent");
  });
  const auto sized = [](size_t size) {
    return [size](const httplib::Request&, httplib::Response& r) {
      r.set_content(std::string(size, 'd'), "application/x-bittorrent");
    };
  };
  // Exactly 32 MiB, and then one byte more.
  s.Get("/max", sized(33554432));
  s.Get("/over", sized(33554433));
  s.Get("/drip", [this](const httplib::Request&, httplib::Response& r) {
    ++dripsStarted_;
    // Announces 100000 bytes but sends one about each second, so the transfer would take more than
    // a day. The second is split into ten sleeps so that stopping_ is noticed within about 100 ms,
    // and returning false then breaks the transfer off.
    r.set_content_provider(100000, "application/x-bittorrent",
                           [this](size_t, size_t, httplib::DataSink& sink) {
                             for (int i = 0; i < 10 && !stopping_; ++i)
                               std::this_thread::sleep_for(100ms);
                             return !stopping_ && sink.write("d", 1);
                           });
  });
  // Binding happens in the constructor, so that port_ is known before the thread starts. The wait
  // below makes sure that url can be used as soon as the constructor returns.
  port_ = s.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("HTTP server cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  waitUntil([this] { return server_->is_running(); }, 10s, "HTTP server does not run");
}

TorrentHttpServer::~TorrentHttpServer() {
  // Set before the server is stopped, because a /drip handler still at work would hold up the
  // join.
  stopping_ = true;
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string TorrentHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string TorrentHttpServer::lastUserAgent() const {
  const std::lock_guard lock(agentMutex_);
  return lastUserAgent_;
}

// ---------------------------------------------------------------- kuv-torrent

std::string TorrentEvent::type() const {
  // A line that is not valid JSON is held as a discarded value, which is not an object, so its
  // type is empty.
  if (!json.is_object() || !json.contains("type") || !json["type"].is_string()) return {};
  return json["type"].get<std::string>();
}

int64_t TorrentEvent::number(const char* key) const {
  // A missing key and a value that is not a number both give 0, which looks the same as a real 0.
  // A fraction is cut off: 2.7 gives 2.
  if (!has(key) || !json[key].is_number()) return 0;
  return json[key].get<int64_t>();
}

namespace {

// The command line that runs kuv-torrent with `args`, through `launcher`
// when one is given.
std::vector<std::string> kuvTorrentCommand(const std::vector<std::string>& args,
                                           const std::vector<std::string>& launcher) {
  const std::string program = binaryPath("kuv-torrent").string();
  std::vector<std::string> command = launcher;
  // With a launcher the program's path goes in twice. After `sh -c script` the first becomes $0
  // and the second $1, so that "$@" in the script is the whole command.
  if (!launcher.empty()) command.push_back(program);
  command.push_back(program);
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

}  // namespace

KuvTorrent::KuvTorrent(const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env,
                       const std::vector<std::string>& launcher) {
  const std::vector<std::string> command = kuvTorrentCommand(args, launcher);
  SpawnOptions options;
  options.env = env;
  // The first word is what gets executed, the launcher if there is one. The rest become its
  // arguments.
  options.program = command.front();
  options.args.assign(command.begin() + 1, command.end());
  options.closeStdinAtStart = true;
  process_ = Subprocess::spawn(options);
  if (!process_) throw std::runtime_error("cannot start " + options.program);
}

KuvTorrent::~KuvTorrent() {
  // The wait of 0 ms asks once whether the program has already ended, and reaps it if so.
  // Otherwise it is stopped.
  if (process_ && !process_->wait(0ms)) stopChild(*process_);
}

// Nothing means the end of the output or a timeout. Each line read is also kept in events_, which
// types and transcript use later.
std::optional<TorrentEvent> KuvTorrent::next(std::chrono::milliseconds timeout) {
  auto line = process_->readStdoutLine(timeout);
  if (!line) return std::nullopt;
  // Parsing is told not to throw, so a line that is not JSON still becomes an event, and the
  // transcript shows it in its raw form.
  TorrentEvent event{*line, nlohmann::json::parse(*line, nullptr, false)};
  events_.push_back(event);
  return event;
}

// Looks at events not yet read; one that next has already returned is not found again. Those
// passed over on the way are consumed but stay in events_. The timeout covers the whole search,
// not each event.
std::optional<TorrentEvent> KuvTorrent::until(const std::string& type,
                                              std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto event = next(left);
    if (!event) return std::nullopt;
    if (event->type() == type) return event;
  }
}

// Reads stdout to its end before waiting, so that the program cannot block on a full pipe and
// events_ is complete when the status comes back.
std::optional<int> KuvTorrent::finish(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (next(std::chrono::duration_cast<std::chrono::milliseconds>(std::max(
      deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{0})))) {
  }
  // The wait gets at least 1 ms, even when the reading has used up the whole timeout.
  return process_->wait(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(deadline - std::chrono::steady_clock::now(),
               std::chrono::steady_clock::duration{std::chrono::milliseconds(1)})));
}

std::vector<std::string> KuvTorrent::types() const {
  std::vector<std::string> out;
  for (const auto& e : events_) out.push_back(e.type());
  return out;
}

std::string KuvTorrent::transcript() const {
  std::string out;
  for (const auto& e : events_) out += e.raw + "\n";
  return out;
}

// stderr goes to a new pseudo-terminal and stdin to /dev/null, while stdout goes to the same
// terminal or to a pipe as `out` asks. The given width is set as the terminal's window size, where
// the program can query it.
KuvTorrentOnTerminal::KuvTorrentOnTerminal(const std::vector<std::string>& args, int columns,
                                           Stdout out, const std::vector<std::string>& launcher) {
  int master = -1;
  int slave = -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = static_cast<unsigned short>(columns);
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
    throw std::runtime_error("openpty failed");
  }
  // This side and the pipe's write end belong to local owners that close them when the constructor
  // ends. While this process held them, the reader would see no end of either stream.
  Fd slaveSide(slave);
  terminal_ = master;
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  Fd writeEnd(ends[1]);
  stdout_ = ends[0];
  if (out == Stdout::SameTerminal) {
    ::close(stdout_);
    // From here on -1 means that stdout is part of the terminal's text; pump and until go by it.
    stdout_ = -1;
  }

  std::vector<std::string> all = kuvTorrentCommand(args, launcher);
  const std::string program = all.front();
  std::vector<char*> argv;
  // The pointers go into `all`, which must not change before the spawn.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(
      &actions, out == Stdout::SameTerminal ? slaveSide.get() : writeEnd.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, slaveSide.get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // As in Subprocess::spawn, the child gets default signal actions and an empty mask, so that a
  // test's SIGINT reaches it even if the runner ignores or blocks that signal.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + program);
  // Started last, because the thread reads stdout_ and terminal_ without a lock, and they have to
  // be final by then.
  reader_ = std::thread([this] { pump(); });
}

// The order matters: the child is killed and reaped, the reader is stopped and joined, and then
// the descriptors it was reading are closed.
KuvTorrentOnTerminal::~KuvTorrentOnTerminal() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    (void)finish(10s);
  }
  stopping_ = true;
  if (reader_.joinable()) reader_.join();
  if (stdout_ >= 0) ::close(stdout_);
  ::close(terminal_);
}

// Reads both sides until each has ended: EOF on the pipe, EIO on the
// terminal's master once the last holder of its slave side has gone.
void KuvTorrentOnTerminal::pump() {
  bool outOpen = stdout_ >= 0;
  bool terminalOpen = true;
  char buffer[4096];
  while ((outOpen || terminalOpen) && !stopping_) {
    // poll ignores an entry with descriptor -1 and reports nothing for it, so a stream that has
    // ended drops out while the other keeps its index.
    pollfd fds[2] = {{outOpen ? stdout_ : -1, POLLIN, 0},
                     {terminalOpen ? terminal_ : -1, POLLIN, 0}};
    // The 100 ms limit bounds how long the destructor waits for stopping_ to be noticed.
    if (::poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        (i == 0 ? outOpen : terminalOpen) = false;
        continue;
      }
      const std::lock_guard lock(mutex_);
      (i == 0 ? stdoutText_ : terminalText_).append(buffer, static_cast<size_t>(n));
    }
  }
  // Tells finish that both texts are complete, or that the reader was stopped.
  drained_ = true;
}

bool KuvTorrentOnTerminal::until(const std::string& type, std::chrono::milliseconds timeout) {
  // Relies on "type" being the first key, written without spaces. The search below accepts it just
  // at the start of a line or after an erasure, so the same words inside another event do not
  // match.
  const std::string key = "{\"type\":\"" + type + "\"";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      // The lock is held for the search alone; the reader can append during the sleep. Nothing is
      // consumed, so asking for the same type again succeeds at once.
      const std::lock_guard lock(mutex_);
      // On the terminal an event line may also follow the status line's erasure.
      const std::string& text = stdout_ >= 0 ? stdoutText_ : terminalText_;
      if (text.starts_with(key) || text.find("\n" + key) != std::string::npos ||
          text.find("\x1b[K" + key) != std::string::npos) {
        return true;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void KuvTorrentOnTerminal::signal(int sig) {
  // Once the status is stored the pid has been reaped and may belong to another process.
  if (!status_) ::kill(pid_, sig);
}

// Gives nothing when the program still runs at the deadline, and may then be called again. After
// the exit it also waits for the reader, within the same deadline, so that both texts hold the
// last output.
std::optional<int> KuvTorrentOnTerminal::finish(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_ && std::chrono::steady_clock::now() < deadline) {
    int raw = 0;
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      // An exit code is passed on as it is; an end by SIGINT gives 128 + 2 = 130.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  // The streams end with the process; the reader takes in what is left.
  while (status_ && !drained_ && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  return status_;
}

std::string KuvTorrentOnTerminal::stdoutText() const {
  const std::lock_guard lock(mutex_);
  return stdoutText_;
}

std::string KuvTorrentOnTerminal::terminalText() const {
  const std::lock_guard lock(mutex_);
  return terminalText_;
}

}  // namespace kuv::test
