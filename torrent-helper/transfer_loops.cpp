#include "torrent-helper/transfer_loops.hpp"

#include <algorithm>
#include <exception>
#include <libtorrent/alert.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/torrent_status.hpp>
#include <vector>

#include "torrent-helper/error_texts.hpp"
#include "torrent-helper/path_clean.hpp"

namespace kuv::torrent {
namespace {

constexpr std::chrono::milliseconds kTick{500};

struct Snapshot {
  std::int64_t up = 0;
  std::int64_t down = 0;
  std::int64_t peers = 0;
  std::int64_t seeds = 0;
  bool verifiedComplete = false;
};

// The engine's counters for the torrent; the completed bytes are read in a
// second call so that written blocks of pieces not yet verified count too.
void readCounters(const lt::torrent_handle& torrent, Snapshot& snapshot, std::int64_t& completed) {
  try {
    const lt::torrent_status st = torrent.status(lt::status_flags_t{});
    snapshot.up = st.total_payload_upload;
    snapshot.down = st.total_payload_download;
    snapshot.peers = st.num_peers;
    snapshot.seeds = st.num_seeds;
    snapshot.verifiedComplete = st.is_finished || st.is_seeding;
    completed = torrent.status().total_done;
  } catch (const std::exception&) {
    // The handle went away; keep the last counts rather than end the run.
  }
}

// Alerts must be drained or the engine's queue fills up and drops them.
void drainAlerts(lt::session& engine) {
  std::vector<lt::alert*> alerts;
  engine.pop_alerts(&alerts);
}

}  // namespace

Ticker::Ticker(std::chrono::milliseconds period)
    : period_(period), started_(std::chrono::steady_clock::now()), next_(started_ + period) {}

bool Ticker::wait(StopToken& stop, std::chrono::steady_clock::time_point& tick) {
  if (stop.waitUntil(next_)) return false;
  tick = std::chrono::steady_clock::now();
  while (next_ <= tick) next_ += period_;
  return true;
}

double rate(std::int64_t now, std::int64_t before, double elapsedSeconds) {
  if (elapsedSeconds <= 0) return 0;
  const std::int64_t delta = now - before;
  return delta > 0 ? static_cast<double>(delta) / elapsedSeconds : 0;
}

bool waitForMetadata(StopToken& stop, lt::session& engine, const lt::torrent_handle& torrent) {
  for (;;) {
    const std::uint64_t seen = stop.generation();
    if (stop.stopRequested()) return false;
    drainAlerts(engine);
    try {
      if (torrent.status(lt::status_flags_t{}).has_metadata) return true;
    } catch (const std::exception&) {
      return true;  // the caller finds no metadata and reports it
    }
    if (stop.waitForChange(seen, std::chrono::steady_clock::time_point::max())) return false;
  }
}

bool runDownloadLoop(StopToken& stop, const LoopTarget& target, EventWriter& out) {
  Ticker ticker(kTick);
  auto previous = ticker.started();
  std::int64_t previousDown = 0;
  std::int64_t previousUp = 0;
  for (;;) {
    std::chrono::steady_clock::time_point tick;
    if (!ticker.wait(stop, tick)) return false;
    drainAlerts(target.engine);
    Snapshot snapshot;
    std::int64_t completed = 0;
    readCounters(target.torrent, snapshot, completed);
    const double elapsed = std::chrono::duration<double>(tick - previous).count();
    Event progress;
    progress.type = "progress";
    progress.stage = texts::kStageDownloading;
    progress.name = target.name;
    progress.speed = rate(snapshot.down, previousDown, elapsed);
    progress.uploadSpeed = rate(snapshot.up, previousUp, elapsed);
    previous = tick;
    previousDown = snapshot.down;
    previousUp = snapshot.up;
    if (target.total > 0 && completed > target.total) completed = target.total;
    progress.downloaded = completed;
    progress.total = target.total;
    progress.downloadedTotal = snapshot.down;
    progress.uploadedTotal = snapshot.up;
    progress.peers = snapshot.peers;
    progress.seeds = snapshot.seeds;
    out.write(progress);
    // Written blocks count as present before their piece is verified; the
    // run only ends once the engine has verified every piece, so a piece
    // that fails its check is fetched again instead of being handed over.
    if (target.total > 0 && completed >= target.total && snapshot.verifiedComplete) {
      Event done;
      done.type = "completed";
      done.name = target.name;
      done.downloaded = completed;
      done.total = target.total;
      done.downloadedTotal = snapshot.down;
      done.uploadedTotal = snapshot.up;
      done.peers = snapshot.peers;
      done.seeds = snapshot.seeds;
      done.output = joinPath(target.dataDirectory, target.name);
      out.write(done);
      return true;
    }
  }
}

void runSeedLoop(StopToken& stop, const LoopTarget& target, EventWriter& out) {
  Ticker ticker(kTick);
  auto previous = ticker.started();
  std::int64_t previousUp = 0;
  for (;;) {
    std::chrono::steady_clock::time_point tick;
    if (!ticker.wait(stop, tick)) return;
    drainAlerts(target.engine);
    Snapshot snapshot;
    std::int64_t completed = 0;
    readCounters(target.torrent, snapshot, completed);
    const double elapsed = std::chrono::duration<double>(tick - previous).count();
    Event line;
    if (target.total != 0 && completed < target.total) {
      line.type = "seed-check";
      line.stage = texts::kStageVerifying;
    } else {
      line.type = "seeding";
      line.stage = texts::kStageSeeding;
    }
    line.name = target.name;
    line.downloaded = completed;
    line.total = target.total;
    line.uploadSpeed = rate(snapshot.up, previousUp, elapsed);
    line.uploadedTotal = snapshot.up;
    line.peers = snapshot.peers;
    line.seeds = snapshot.seeds;
    out.write(line);
    previous = tick;
    previousUp = snapshot.up;
  }
}

}  // namespace kuv::torrent
