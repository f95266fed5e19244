#include "torrent-helper/transfer_loops.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <libtorrent/alert.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/torrent_status.hpp>
#include <vector>

#include "torrent-helper/error_texts.hpp"
#include "torrent-helper/path_clean.hpp"
#include "torrent-helper/terminal_sentences.hpp"

namespace kuv::torrent {
namespace {

constexpr std::chrono::milliseconds kTick{500};

struct Snapshot {
  std::int64_t up = 0;
  std::int64_t down = 0;
  std::int64_t peers = 0;
  std::int64_t seeds = 0;
  bool verifiedComplete = false;
  // The share of the data on disk checked so far, while the engine checks it.
  std::optional<double> checking;
  // The torrent's own error state: it stays when the alert that told of it
  // was lost to a full queue.
  std::optional<std::string> failure;
};

std::optional<std::string> statusFailure(const lt::torrent_handle& torrent,
                                         const lt::torrent_status& st) {
  if (!st.errc) return std::nullopt;
  const std::string file = st.error_file >= lt::file_index_t{0} && st.has_metadata
                               ? torrent.torrent_file()->files().file_path(st.error_file)
                               : std::string();
  return engineFailureText(st.errc, file);
}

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
    if (st.state == lt::torrent_status::checking_files ||
        st.state == lt::torrent_status::checking_resume_data) {
      snapshot.checking = static_cast<double>(st.progress);
    }
    snapshot.failure = statusFailure(torrent, st);
    completed = torrent.status().total_done;
  } catch (const std::exception&) {
    // The handle went away; keep the last counts rather than end the run.
  }
}

// The files of the torrent that are not on disk at all, and how much passed
// the check.
SeedShortfall shortfallOf(const LoopTarget& target, std::int64_t verified) {
  SeedShortfall shortfall;
  shortfall.name = target.name;
  shortfall.dir = target.dataDirectory;
  shortfall.verified = verified;
  shortfall.total = target.total;
  try {
    const auto info = target.torrent.torrent_file();
    if (!info) return shortfall;
    const lt::file_storage& files = info->files();
    shortfall.fileCount = 0;
    for (const lt::file_index_t i : files.file_range()) {
      if (files.pad_file_at(i)) continue;
      ++shortfall.fileCount;
      const std::string path = files.file_path(i);
      if (::access(joinPath(target.dataDirectory, path).c_str(), F_OK) != 0) {
        shortfall.missingFiles.push_back(path);
      }
    }
  } catch (const std::exception&) {
    // The handle went away; the sentence then gives the share alone.
  }
  return shortfall;
}

}  // namespace

std::optional<std::string> drainAlerts(lt::session& engine, const lt::torrent_handle& torrent) {
  // Alerts must be drained or the engine's queue fills up and drops them. A
  // file or torrent error is the engine giving up on the torrent (it pauses
  // it): without reading these, a full or vanished disk looks like a
  // download that stalls forever.
  std::vector<lt::alert*> alerts;
  engine.pop_alerts(&alerts);
  std::optional<std::string> failure;
  for (const lt::alert* alert : alerts) {
    if (failure) break;
    if (const auto* file = lt::alert_cast<lt::file_error_alert>(alert)) {
      if (file->handle == torrent) failure = engineFailureText(file->error, file->filename());
    } else if (const auto* error = lt::alert_cast<lt::torrent_error_alert>(alert)) {
      if (error->handle == torrent) failure = engineFailureText(error->error, error->filename());
    }
  }
  return failure;
}

std::string engineFailureText(const lt::error_code& error, const std::string& file) {
  std::string text = error.message();
  if (!file.empty()) text += ": " + file;
  return text;
}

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

LoopEnd waitForMetadata(StopToken& stop, lt::session& engine, const lt::torrent_handle& torrent) {
  for (;;) {
    const std::uint64_t seen = stop.generation();
    if (stop.stopRequested()) return {};
    if (auto failure = drainAlerts(engine, torrent)) {
      return {LoopOutcome::Failed, std::move(*failure)};
    }
    try {
      const lt::torrent_status st = torrent.status(lt::status_flags_t{});
      if (auto failure = statusFailure(torrent, st)) {
        return {LoopOutcome::Failed, std::move(*failure)};
      }
      if (st.has_metadata) return {LoopOutcome::Done, {}};
    } catch (const std::exception&) {
      return {LoopOutcome::Done, {}};  // the caller finds no metadata and reports it
    }
    if (stop.waitForChange(seen, std::chrono::steady_clock::time_point::max())) return {};
  }
}

LoopEnd runDownloadLoop(StopToken& stop, const LoopTarget& target, EventWriter& out) {
  Ticker ticker(kTick);
  auto previous = ticker.started();
  std::int64_t previousDown = 0;
  std::int64_t previousUp = 0;
  for (;;) {
    std::chrono::steady_clock::time_point tick;
    if (!ticker.wait(stop, tick)) return {};
    if (auto failure = drainAlerts(target.engine, target.torrent)) {
      return {LoopOutcome::Failed, std::move(*failure)};
    }
    Snapshot snapshot;
    std::int64_t completed = 0;
    readCounters(target.torrent, snapshot, completed);
    if (snapshot.failure) return {LoopOutcome::Failed, std::move(*snapshot.failure)};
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
    out.checking(snapshot.checking);
    out.write(progress);
    // Written blocks count as present before their piece is verified; the
    // run only ends once the engine has verified every piece, so a piece
    // that fails its check is fetched again instead of being handed over.
    if (target.total > 0 && completed >= target.total && snapshot.verifiedComplete) {
      // Files kept open are written even after their folder was removed; the
      // content is only handed over when it is where the event says it is.
      const std::string output = joinPath(target.dataDirectory, target.name);
      if (::access(output.c_str(), F_OK) != 0) {
        return {LoopOutcome::Failed,
                engineFailureText(lt::error_code(errno, lt::system_category()), output)};
      }
      Event done;
      done.type = "completed";
      done.name = target.name;
      done.downloaded = completed;
      done.total = target.total;
      done.downloadedTotal = snapshot.down;
      done.uploadedTotal = snapshot.up;
      done.peers = snapshot.peers;
      done.seeds = snapshot.seeds;
      done.output = output;
      out.write(done);
      return {LoopOutcome::Done, {}};
    }
  }
}

LoopEnd runSeedLoop(StopToken& stop, const LoopTarget& target, EventWriter& out) {
  bool toldShortfall = false;
  Ticker ticker(kTick);
  auto previous = ticker.started();
  std::int64_t previousUp = 0;
  for (;;) {
    std::chrono::steady_clock::time_point tick;
    if (!ticker.wait(stop, tick)) return {};
    if (auto failure = drainAlerts(target.engine, target.torrent)) {
      return {LoopOutcome::Failed, std::move(*failure)};
    }
    Snapshot snapshot;
    std::int64_t completed = 0;
    readCounters(target.torrent, snapshot, completed);
    if (snapshot.failure) return {LoopOutcome::Failed, std::move(*snapshot.failure)};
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
    out.checking(snapshot.checking);
    out.write(line);
    // Once the check is over, a person learns what it found missing instead
    // of watching a share that will never grow.
    if (!toldShortfall && !snapshot.checking && line.type == "seed-check" && out.observed()) {
      toldShortfall = true;
      out.remark(seedShortfallSentence(shortfallOf(target, completed)));
    }
    previous = tick;
    previousUp = snapshot.up;
  }
}

}  // namespace kuv::torrent
