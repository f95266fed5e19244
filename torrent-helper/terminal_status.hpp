#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "torrent-helper/event_encoding.hpp"

namespace kuv::torrent {

// What the status line shows, taken from the events of the run.
struct StatusView {
  // Fetching: the .torrent file of an http(s) source; Searching: peers (and a
  // magnet link's metadata); Incomplete: seeding after a check that found
  // pieces missing.
  enum class State { Fetching, Searching, Downloading, Verifying, Seeding, Incomplete };
  State state = State::Searching;
  std::string name;
  std::string server;  // while fetching: the host the file comes from
  std::int64_t downloaded = 0;
  std::int64_t total = 0;
  double down = 0;  // bytes per second
  double up = 0;
  std::int64_t uploadedTotal = 0;
  std::int64_t peers = 0;
  // Seconds until complete at the current pace; nothing while unknown.
  std::optional<std::int64_t> secondsLeft;
};

// "1.5 MiB", "512 B": binary units with one decimal from KiB on.
[[nodiscard]] std::string formatBytes(double bytes);
// "8.6/64.0 MiB": the part in the unit of the whole, so that the figure keeps
// its width while it grows.
[[nodiscard]] std::string formatBytesOf(std::int64_t part, std::int64_t whole);
// "0:07", "12:34", "3:02:01".
[[nodiscard]] std::string formatDuration(std::int64_t seconds);
// The line's text, at most `columns - 1` characters wide so that the
// terminal never wraps it (a wrapped line can no longer be redrawn in
// place). On a narrow terminal whole figures give way, never half a word: the
// name first (shortened, then left out), then the peers, the upload rate and
// the wider spacing. Control characters in the name, which a torrent could
// use to drive the terminal, and bytes that are not UTF-8 show escaped.
[[nodiscard]] std::string formatStatus(const StatusView& view, int columns);

// Bytes per second of a growing counter over its readings of the last
// `window`: one burst or one empty tick barely moves it.
class MovingRate {
 public:
  explicit MovingRate(std::chrono::milliseconds window) : window_(window) {}
  void add(std::chrono::steady_clock::time_point at, std::int64_t counter);
  // Nothing until two readings lie some time apart.
  [[nodiscard]] std::optional<double> perSecond() const;
  // How long the readings behind the rate cover.
  [[nodiscard]] std::chrono::steady_clock::duration span() const;

 private:
  std::chrono::milliseconds window_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::int64_t>> readings_;
};

// One status line for a person watching the run on a terminal, redrawn in
// place from the events as they are written and cleared at the end, and the
// sentences that tell that person why the run ended. It writes only to its
// own descriptor (stderr), never to the event stream.
class TerminalStatus final : public EventObserver {
 public:
  // The caller checks that `fd` is a terminal: on anything else (a pipe or
  // a log file read by a program) the line would only be noise. When the
  // events go to the same terminal, the line steps aside for each of them.
  TerminalStatus(int fd, bool eventsOnSameTerminal)
      : fd_(fd), sharesTerminal_(eventsOnSameTerminal) {}
  ~TerminalStatus() override { clear(); }
  TerminalStatus(const TerminalStatus&) = delete;
  TerminalStatus& operator=(const TerminalStatus&) = delete;

  void before(const Event& event) override;
  void seen(const Event& event) override;
  // The line gives way to "kuv-torrent: <sentence>" on a line of its own.
  void explain(std::string_view sentence) override;
  // While the engine checks the data on disk, the line says "verifying".
  void checking(std::optional<double> share) override { checking_ = share; }
  // The sentence on a line of its own above the status line, which stays.
  void remark(std::string_view sentence) override;
  // Before the "stage" event of a run whose .torrent file is fetched from
  // `server` (a host name; empty when unknown): the line says so until
  // `sourceAdded`.
  void fetching(std::string_view server) { fetchingFrom_ = std::string(server); }
  // The source is the engine's torrent now: the line goes on to the search
  // for peers.
  void sourceAdded();
  // What was stopped and how far it had got, in place of the line.
  void stopped(std::string_view source);
  // Removes the line; nothing is drawn after this.
  void clear();

 private:
  void draw(bool force);
  // The bytes checked so far, from the share the engine reports.
  [[nodiscard]] std::int64_t checkedBytes() const;
  void writeAll(const std::string& bytes);

  int fd_;
  bool sharesTerminal_;
  bool shown_ = false;
  bool finished_ = false;
  bool gone_ = false;  // a write failed: the terminal went away
  bool pending_ = false;
  bool seedOnly_ = false;  // a seeding run rather than a download
  std::optional<double> checking_;
  std::optional<std::string> fetchingFrom_;
  StatusView view_;
  MovingRate down_{std::chrono::seconds(5)};
  MovingRate up_{std::chrono::seconds(5)};
  std::chrono::steady_clock::time_point lastDraw_{};
};

// Whether `events` (stdout) writes to the very terminal that `status`
// (stderr) is: then every event line would land inside the status line.
[[nodiscard]] bool sameTerminal(int events, int status);

}  // namespace kuv::torrent
