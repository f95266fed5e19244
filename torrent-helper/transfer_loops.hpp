#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <libtorrent/error_code.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <optional>
#include <string>

#include "torrent-helper/event_encoding.hpp"
#include "torrent-helper/stop_token.hpp"

namespace kuv::torrent {

// Ticks every `period` from its creation. A tick that comes while the caller
// is still busy is dropped: the next wait goes to the first tick still ahead.
class Ticker {
 public:
  explicit Ticker(std::chrono::milliseconds period);
  // The time of the tick, or false when the stop token was set first.
  [[nodiscard]] bool wait(StopToken& stop, std::chrono::steady_clock::time_point& tick);
  [[nodiscard]] std::chrono::steady_clock::time_point started() const { return started_; }

 private:
  std::chrono::milliseconds period_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point next_;
};

// Bytes per second from two counter readings; 0 for a counter that went
// back or an interval that is not positive.
[[nodiscard]] double rate(std::int64_t now, std::int64_t before, double elapsedSeconds);

// How a wait or a loop ended: the stop token was set, its work is done (the
// metadata arrived, the content is complete and verified), or the engine gave
// up on the torrent, `error` saying why.
enum class LoopOutcome { Stopped, Done, Failed };
struct LoopEnd {
  LoopOutcome outcome = LoopOutcome::Stopped;
  std::string error;
};

// Drains the engine's alerts; the first file or torrent error of `torrent`
// among them as a sentence naming the file. (The loops read the torrent's own
// error state with its counters, in case an alert was lost.)
[[nodiscard]] std::optional<std::string> drainAlerts(lt::session& engine,
                                                     const lt::torrent_handle& torrent);
// "<what the error says>: <file>", or the error alone when no file is named.
[[nodiscard]] std::string engineFailureText(const lt::error_code& error, const std::string& file);

// Until the metadata is there (Done), the stop token is set, or the engine fails.
[[nodiscard]] LoopEnd waitForMetadata(StopToken& stop, lt::session& engine,
                                      const lt::torrent_handle& torrent);

struct LoopTarget {
  lt::session& engine;
  lt::torrent_handle torrent;
  std::string name;
  std::int64_t total = 0;
  std::string dataDirectory;
};

// The download loop; writes "progress" lines and, once the content is
// complete and verified, "completed" (Done).
[[nodiscard]] LoopEnd runDownloadLoop(StopToken& stop, const LoopTarget& target, EventWriter& out);

// The seed loop; writes "seed-check" or "seeding" lines until stopped or failed.
[[nodiscard]] LoopEnd runSeedLoop(StopToken& stop, const LoopTarget& target, EventWriter& out);

}  // namespace kuv::torrent
