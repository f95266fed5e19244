#include "torrent-helper/transfer_run.hpp"

#include <unistd.h>

#include <exception>
#include <functional>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <optional>
#include <vector>

#include "platform/browser_url.hpp"
#include "platform/curl_library.hpp"
#include "torrent-helper/dht_cache.hpp"
#include "torrent-helper/disk_room.hpp"
#include "torrent-helper/engine.hpp"
#include "torrent-helper/error_texts.hpp"
#include "torrent-helper/event_encoding.hpp"
#include "torrent-helper/path_clean.hpp"
#include "torrent-helper/source_intake.hpp"
#include "torrent-helper/startup.hpp"
#include "torrent-helper/stop_token.hpp"
#include "torrent-helper/terminal_sentences.hpp"
#include "torrent-helper/terminal_status.hpp"
#include "torrent-helper/transfer_loops.hpp"

namespace kuv::torrent {
namespace {

// The files the engine writes: pad files are never stored, and a link of a
// v2 torrent is made, not filled.
std::vector<FileToStore> filesToStore(const lt::torrent_info& info) {
  std::vector<FileToStore> files;
  const lt::file_storage& storage = info.files();
  for (const lt::file_index_t i : storage.file_range()) {
    if (storage.pad_file_at(i) || (storage.file_flags(i) & lt::file_storage::flag_symlink)) {
      continue;
    }
    files.push_back({storage.file_path(i), storage.file_size(i)});
  }
  return files;
}

}  // namespace

int runTransfer(const Options& options, char**) {
  EventWriter out(STDOUT_FILENO);
  // A person watching on a terminal gets one status line on stderr, drawn
  // from the same events; a parent reading pipes sees nothing new.
  std::optional<TerminalStatus> status;
  if (::isatty(STDERR_FILENO) == 1) {
    status.emplace(STDERR_FILENO, sameTerminal(STDOUT_FILENO, STDERR_FILENO));
    out.observe(&*status);
  }
  const std::function<void()> noCleanup;

  // libcurl's global set-up (TLS libraries) belongs before any thread exists
  // and costs start-up time and memory, so only a run whose source is fetched
  // over HTTP(S) loads it, and here, before the engine starts its threads.
  std::unique_ptr<platform::CurlLibrary> curl;
  if (namesHttpScheme(options.source)) {
    std::string unused;  // the fetch loads it again and reports the reason
    curl = platform::CurlLibrary::load(unused);
  }

  // From here on SIGINT and SIGTERM only set the stop token, so that every way
  // out runs the clean-up below. The watcher exists before the engine so that
  // every engine thread inherits the mask and no signal lands on one of them.
  StopToken stop;
  std::optional<SignalWatcher> watcher;
  watcher.emplace(stop);

  // The engine comes before the source: a magnet link or a fetched .torrent
  // is handed straight to it.
  EngineOptions engineOptions;
  engineOptions.dataDirectory = options.dir;
  engineOptions.upload = options.noUpload   ? UploadPolicy::Never
                         : options.seedOnly ? UploadPolicy::AnyInterested
                                            : UploadPolicy::Reciprocal;
  engineOptions.downloadLimit = options.downloadLimit;
  engineOptions.uploadLimit = options.uploadLimit;
  engineOptions.downloading = !options.seedOnly;
  // The routing table of earlier runs: a magnet link's search starts from
  // nodes that answered then. Without a usable file the engine bootstraps as
  // it would on a first run.
  const std::optional<platform::PrivateDirectory> dhtFolder = dhtStateFolder();
  if (dhtFolder) engineOptions.dhtState = loadDhtState(dhtFolder->fd.get());
  engineOptions.ownSockets = std::make_shared<OwnSockets>();
  EngineResult engine = createEngine(engineOptions);
  if (!engine.error.empty()) {
    fail(out, {texts::kCreateClient + engine.error, engineFailureSentence(engine.error)},
         noCleanup);
  }
  lt::session& session = *engine.session;
  // Keeping the table is a convenience for the next run: a failure to write
  // it changes nothing about this one.
  auto keepDhtTable = [&] {
    if (dhtFolder) (void)saveDhtState(session, *engineOptions.ownSockets, *dhtFolder);
  };
  session.set_alert_notify([&stop] { stop.notify(); });

  // The parent learns that the search has begun before a fetch or a metadata
  // wait can hold the run up.
  Event stage;
  stage.type = "stage";
  stage.stage = texts::kStageSearching;
  // The stage's text stays as the parent knows it; a person reads what the
  // run is doing: fetching the .torrent file first, for an http(s) source.
  if (status && namesHttpScheme(options.source)) {
    const auto origin = platform::browserUrlOrigin(trimSpace(options.source));
    status->fetching(origin ? origin->host : std::string());
  }
  out.write(stage);
  AddSourceResult added = addSource(stop, session, options.source, options.dir);
  if (status) status->sourceAdded();
  const std::function<void()> cleanup = added.cleanup;
  auto failSource = [&](SourceStep step, const std::string& text) {
    fail(out, {text, sourceFailureSentence(options.source, step, text, stop.stopRequested())},
         cleanup);
  };
  if (!added.error.empty() || !added.torrent) {
    // A fetch that failed leaves no clean-up action; one that succeeded
    // hands back the file that the engine then refused.
    const bool fetchFailed = namesHttpScheme(options.source) && !added.cleanup;
    failSource(fetchFailed         ? SourceStep::Fetching
               : added.notATorrent ? SourceStep::NotATorrent
                                   : SourceStep::Adding,
               added.error);
  }
  const AddedTorrent& torrent = *added.torrent;

  auto shutdown = [&](LoopOutcome outcome) {
    if (status) {
      // A person who pressed Ctrl-C learns what was stopped and how far it got.
      if (outcome == LoopOutcome::Stopped) status->stopped(options.source);
      status->clear();
    }
    if (cleanup) cleanup();
    keepDhtTable();
    session.set_alert_notify({});
    engine.session.reset();
    watcher.reset();
    return 0;
  };

  // A magnet link has no metadata yet; a stop while waiting for it is a quiet
  // end, not an error.
  const LoopEnd metadata = waitForMetadata(stop, session, torrent.handle);
  if (metadata.outcome == LoopOutcome::Failed) {
    failSource(SourceStep::WaitingForMetadata, metadata.error);
  }
  if (metadata.outcome == LoopOutcome::Stopped) return shutdown(metadata.outcome);
  std::shared_ptr<const lt::torrent_info> info;
  try {
    info = torrent.handle.torrent_file();
  } catch (const std::exception&) {
    info.reset();
  }
  if (!info || !info->is_valid())
    failSource(SourceStep::LoadingMetadata, texts::kMetadataNotLoaded);

  // "ready" tells the parent the name and size before any progress counts.
  LoopTarget target{session, torrent.handle, info->name(), info->total_size(), options.dir};
  Event ready;
  ready.type = "ready";
  ready.name = target.name;
  ready.total = target.total;
  out.write(ready);
  // The nodes that led to the metadata are the ones worth keeping, also when
  // this run is killed later on.
  keepDhtTable();

  // The metainfo is kept beside the data so that the torrent outlives its
  // source (a magnet's peers, a fetched file that is removed at the end); a
  // failure to write it does not stop the run.
  (void)saveMetainfo(torrent, joinPath(options.dir, ".kuv-meta.torrent"));

  // A download that cannot fit ends here, before the engine writes a byte of
  // it, not when the disk is full. What is on disk already takes no new room,
  // so a resumed download on a nearly full disk goes on.
  if (!options.seedOnly) {
    if (const auto shortfall = roomShortfall(options.dir, filesToStore(*info))) {
      fail(out,
           {noRoomText(options.dir, *shortfall),
            noRoomSentence(target.name, options.dir, shortfall->needed, shortfall->available)},
           cleanup);
    }
  }

  // Every piece is wanted, also when seeding: upload mode (set when the
  // torrent was added), not piece priorities, is what keeps a seed-only run
  // from downloading while it serves and verifies what is on disk.
  try {
    std::vector<lt::download_priority_t> wanted(static_cast<std::size_t>(info->num_pieces()),
                                                lt::default_priority);
    torrent.handle.prioritize_pieces(wanted);
    if (!options.seedOnly) torrent.handle.unset_flags(lt::torrent_flags::upload_mode);
  } catch (const std::exception&) {
    // The handle only fails when the torrent is gone; the loops report that.
  }
  // A disk that fills up, turns read-only or vanishes ends the run as an
  // error with its clean-up, like any other failure.
  const LoopEnd end =
      options.seedOnly ? runSeedLoop(stop, target, out) : runDownloadLoop(stop, target, out);
  if (end.outcome == LoopOutcome::Failed) {
    fail(out, {end.error, transferFailureSentence(target.name, options.seedOnly, end.error)},
         cleanup);
  }
  return shutdown(end.outcome);
}

}  // namespace kuv::torrent
