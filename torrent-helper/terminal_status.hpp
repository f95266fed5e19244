#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "torrent-helper/event_encoding.hpp"

namespace kuv::torrent {

// What the status line shows, taken from the events of the run.
struct StatusView {
  enum class State { Searching, Downloading, Verifying, Seeding };
  State state = State::Searching;
  std::string name;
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
// "0:07", "12:34", "3:02:01".
[[nodiscard]] std::string formatDuration(std::int64_t seconds);
// The line's text, at most `columns - 1` characters wide so that the
// terminal never wraps it (a wrapped line can no longer be redrawn in
// place). The name loses its end first; control characters in it, which a
// torrent could use to drive the terminal, become '?'.
[[nodiscard]] std::string formatStatus(const StatusView& view, int columns);

// One status line for a person watching the run on a terminal, redrawn in
// place from the events as they are written and cleared at the end. It writes
// only to its own descriptor (stderr), never to the event stream.
class TerminalStatus final : public EventObserver {
 public:
  // The caller checks that `fd` is a terminal: on anything else (a pipe or
  // a log file read by a program) the line would only be noise.
  explicit TerminalStatus(int fd) : fd_(fd) {}
  ~TerminalStatus() override { clear(); }
  TerminalStatus(const TerminalStatus&) = delete;
  TerminalStatus& operator=(const TerminalStatus&) = delete;

  void seen(const Event& event) override;
  // Removes the line; nothing is drawn after this.
  void clear();

 private:
  void draw(bool force);
  void writeAll(const std::string& bytes);

  int fd_;
  bool shown_ = false;
  bool finished_ = false;
  bool pending_ = false;
  StatusView view_;
  double averageDown_ = 0;  // smoothed, for the time left
  std::chrono::steady_clock::time_point lastDraw_{};
};

}  // namespace kuv::torrent
