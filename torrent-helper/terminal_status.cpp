#include "torrent-helper/terminal_status.hpp"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <vector>

#include "platform/terminal_text.hpp"
#include "platform/utf8.hpp"
#include "torrent-helper/error_texts.hpp"
#include "torrent-helper/terminal_sentences.hpp"

namespace kuv::torrent {
namespace {

// Ticks of the loops come every 500 ms; a redraw needs most of that interval
// behind it, so that "stage" and "ready" arriving together or a late tick
// never make the line flicker more than twice a second.
constexpr std::chrono::milliseconds kRedrawInterval{450};
// Readings closer together than this give no rate yet: one tick's worth of
// bytes over a few milliseconds would read as a huge burst.
constexpr std::chrono::milliseconds kShortestSpan{200};
// The first seconds after the first byte often trickle (a block, then the
// peer's unchoke): a time left from them would read as hours.
constexpr std::chrono::seconds kSettled{2};
constexpr int kDefaultColumns = 80;

struct Glyph {
  std::string bytes;
  int width = 1;
};

// Terminal columns of a code point: two for the wide East Asian ranges and
// emoji, one otherwise. Combining marks are counted as one, which only ever
// cuts the line a little early.
int columnsOf(char32_t c) {
  const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
                    (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
                    (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                    (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1FAFF) ||
                    (c >= 0x20000 && c <= 0x3FFFD);
  return wide ? 2 : 1;
}

// The name as glyphs of what the terminal shows: control characters and
// bytes that are not UTF-8 come as their escapes, one glyph per character.
std::vector<Glyph> printableGlyphs(std::string_view text) {
  const std::string shown = platform::terminalText(text);
  std::vector<Glyph> glyphs;
  for (std::size_t i = 0; i < shown.size();) {
    const auto character = platform::utf8CharacterAt(shown, i);
    glyphs.push_back({shown.substr(i, character->length), columnsOf(character->codePoint)});
    i += character->length;
  }
  return glyphs;
}

std::string percent(std::int64_t done, std::int64_t total) {
  if (total <= 0) return "0.0%";
  // Rounded down, so that 100.0% only shows once everything is there.
  const auto tenths = static_cast<std::int64_t>(
      std::floor(static_cast<double>(std::min(done, total)) * 1000.0 / static_cast<double>(total)));
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + "%";
}

std::string peers(std::int64_t count) {
  return std::to_string(count) + (count == 1 ? " peer" : " peers");
}

std::string perSecond(double bytes) {
  return formatBytes(bytes) + "/s";
}

int terminalColumns(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return kDefaultColumns;
}

// One way of showing the figures: the words that stay and what separates them.
struct Layout {
  std::vector<std::string> figures;
  const char* separator = "  ";
};

std::string joined(const Layout& layout) {
  std::string line;
  for (const std::string& figure : layout.figures) {
    if (!line.empty()) line += layout.separator;
    line += figure;
  }
  return line;
}

// The layouts of a state, from the fullest to the barest. Every figure is
// ASCII, so its length is its width.
std::vector<Layout> layoutsOf(const StatusView& view) {
  switch (view.state) {
    case StatusView::State::Fetching: {
      const std::string what = "fetching the torrent file";
      const std::string from =
          view.server.empty() ? what : what + " from " + platform::terminalText(view.server);
      return {{{from}}, {{what}}, {{"fetching"}}};
    }
    case StatusView::State::Searching:
      return {
          {{"looking for peers (DHT, PEX, trackers)"}}, {{"looking for peers"}}, {{"searching"}}};
    case StatusView::State::Downloading: {
      const std::string done = formatBytesOf(view.downloaded, view.total);
      const std::string share = percent(view.downloaded, view.total);
      // No peer to download from: rates of nothing and an unknown time left
      // would only hide that the run is still looking.
      if (view.peers == 0) {
        const std::string looking = "looking for peers";
        return {
            {{share, done, looking}},
            {{share, done, looking}, " "},
            {{share, looking}, " "},
            {{share}},
        };
      }
      const std::string rate = perSecond(view.down);
      const std::string left =
          (view.secondsLeft ? formatDuration(*view.secondsLeft) : std::string("-:--")) + " left";
      return {
          {{share, done, "down " + rate, "up " + perSecond(view.up), peers(view.peers), left}},
          {{share, done, "down " + rate, "up " + perSecond(view.up), left}},
          {{share, done, rate, left}},
          {{share, done, rate, left}, " "},
          {{share, rate, left}, " "},
          {{share, left}, " "},
          {{share}},
      };
    }
    case StatusView::State::Verifying: {
      const std::string checked = "verifying " + percent(view.downloaded, view.total);
      return {{{checked, peers(view.peers)}}, {{checked}}};
    }
    case StatusView::State::Incomplete: {
      const std::string has = "incomplete " + percent(view.downloaded, view.total);
      const std::string rate = "up " + perSecond(view.up);
      const std::string sent = formatBytes(static_cast<double>(view.uploadedTotal)) + " sent";
      return {
          {{has, rate, sent, peers(view.peers)}},
          {{has, rate, sent}},
          {{has, rate}},
          {{has}},
      };
    }
    case StatusView::State::Seeding: {
      const std::string rate = "up " + perSecond(view.up);
      const std::string sent = formatBytes(static_cast<double>(view.uploadedTotal)) + " sent";
      return {
          {{"seeding", rate, sent, peers(view.peers)}},
          {{"seeding", rate, sent}},
          {{"seeding", rate, sent}, " "},
          {{"seeding", rate}, " "},
          {{"seeding"}},
      };
    }
  }
  return {};
}

// The name shortened to `room` columns with "..." at its end; empty when not
// even a few characters of it would be left.
std::string shortenedName(const std::vector<Glyph>& name, int room) {
  constexpr int kShortestName = 8;  // five characters and the dots
  if (room < kShortestName) return {};
  std::string text;
  int used = 0;
  for (const Glyph& g : name) {
    if (used + g.width > room - 3) break;
    text += g.bytes;
    used += g.width;
  }
  return text + "...";
}

}  // namespace

std::string formatBytes(double bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  if (!(bytes >= 1024))
    return std::to_string(static_cast<std::int64_t>(std::max(bytes, 0.0))) + " B";
  int unit = 0;
  bytes /= 1024;
  while (bytes >= 1023.95 && unit + 1 < static_cast<int>(std::size(kUnits))) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", bytes, kUnits[unit]);
  return text;
}

std::string formatBytesOf(std::int64_t part, std::int64_t whole) {
  const std::string total = formatBytes(static_cast<double>(whole));
  const auto space = total.find(' ');
  const std::string unit = total.substr(space + 1);
  if (unit == "B") return std::to_string(std::max<std::int64_t>(part, 0)) + "/" + total;
  double scaled = static_cast<double>(std::max<std::int64_t>(part, 0));
  for (const char* step : {"KiB", "MiB", "GiB", "TiB", "PiB"}) {
    scaled /= 1024;
    if (unit == step) break;
  }
  // Rounded down like the share, so that the part never shows the whole early.
  char text[32];
  std::snprintf(text, sizeof text, "%.1f/", std::floor(scaled * 10) / 10);
  return text + total;
}

std::string formatDuration(std::int64_t seconds) {
  seconds = std::max<std::int64_t>(seconds, 0);
  char text[32];
  if (seconds < 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  }
  return text;
}

std::string formatStatus(const StatusView& view, int columns) {
  const int room = std::max(columns - 1, 1);
  const std::vector<Layout> layouts = layoutsOf(view);
  const bool beforeTheMetadata =
      view.state == StatusView::State::Searching || view.state == StatusView::State::Fetching;
  const std::vector<Glyph> name =
      beforeTheMetadata ? std::vector<Glyph>{} : printableGlyphs(view.name);
  int nameWidth = 0;
  for (const Glyph& g : name) nameWidth += g.width;

  // The name goes first: whole, then shortened, then left out.
  const std::string fullest = joined(layouts.front());
  const auto fullestWidth = static_cast<int>(fullest.size());
  if (!name.empty()) {
    if (nameWidth + 2 + fullestWidth <= room)
      return platform::terminalText(view.name) + "  " + fullest;
    const std::string shortened = shortenedName(name, room - 2 - fullestWidth);
    if (!shortened.empty()) return shortened + "  " + fullest;
  }
  for (const Layout& layout : layouts) {
    std::string line = joined(layout);
    if (static_cast<int>(line.size()) <= room) return line;
  }
  // Narrower than the barest layout's one word: half a figure would mislead.
  return {};
}

void MovingRate::add(std::chrono::steady_clock::time_point at, std::int64_t counter) {
  readings_.emplace_back(at, counter);
  // Connecting to the first peer is not the transfer's pace: the window
  // starts at the last reading before the first byte.
  while (readings_.size() > 2 && readings_[0].second == 0 && readings_[1].second == 0) {
    readings_.pop_front();
  }
  // The oldest reading kept is the last one at or before the window's start,
  // so that the rate always spans the whole window once there is one.
  while (readings_.size() > 2 && readings_[1].first <= at - window_) readings_.pop_front();
}

std::chrono::steady_clock::duration MovingRate::span() const {
  return readings_.size() < 2 ? std::chrono::steady_clock::duration{}
                              : readings_.back().first - readings_.front().first;
}

std::optional<double> MovingRate::perSecond() const {
  if (readings_.size() < 2) return std::nullopt;
  const auto span = readings_.back().first - readings_.front().first;
  if (span < kShortestSpan) return std::nullopt;
  const std::int64_t grown = readings_.back().second - readings_.front().second;
  return grown > 0 ? static_cast<double>(grown) / std::chrono::duration<double>(span).count() : 0.0;
}

bool sameTerminal(int events, int status) {
  struct stat a {};
  struct stat b {};
  return ::isatty(events) == 1 && ::fstat(events, &a) == 0 && ::fstat(status, &b) == 0 &&
         S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode) && a.st_rdev == b.st_rdev;
}

void TerminalStatus::before(const Event&) {
  // The event line would otherwise be written behind the status line's text
  // on the same row; the line comes back after it.
  if (sharesTerminal_ && shown_ && !finished_) {
    writeAll("\r\x1b[K");
    shown_ = false;
  }
}

void TerminalStatus::seen(const Event& event) {
  if (finished_) return;
  const auto now = std::chrono::steady_clock::now();
  if (event.type == "stage") {
    view_.state = fetchingFrom_ ? StatusView::State::Fetching : StatusView::State::Searching;
    view_.server = fetchingFrom_.value_or("");
  } else if (event.type == "ready") {
    view_.state = StatusView::State::Downloading;
    view_.name = event.name;
    view_.total = event.total;
  } else if (event.type == "progress" && checking_) {
    // A resumed download: the engine checks what is on disk before it asks
    // peers for the rest, and no byte counts as done until it is checked.
    view_.state = StatusView::State::Verifying;
    view_.downloaded = checkedBytes();
    view_.peers = event.peers;
  } else if (event.type == "progress") {
    view_.state = StatusView::State::Downloading;
    view_.downloaded = event.downloaded;
    view_.peers = event.peers;
    // The engine's own rate of one tick swings between bursts and nothing;
    // the line shows the pace of the last few seconds.
    down_.add(now, event.downloadedTotal);
    up_.add(now, event.uploadedTotal);
    view_.down = down_.perSecond().value_or(event.speed);
    view_.up = up_.perSecond().value_or(event.uploadSpeed);
    const std::int64_t missing = view_.total - view_.downloaded;
    if (missing <= 0) {
      view_.secondsLeft = 0;
    } else if (view_.down >= 1 && down_.span() >= kSettled) {
      view_.secondsLeft =
          static_cast<std::int64_t>(std::ceil(static_cast<double>(missing) / view_.down));
    } else {
      view_.secondsLeft.reset();
    }
  } else if (event.type == "seed-check" || event.type == "seeding") {
    seedOnly_ = true;
    // "seed-check" goes on after the check when pieces are missing: the line
    // then says what it has, not that it is still checking.
    view_.state = event.type == "seeding" ? StatusView::State::Seeding
                  : checking_             ? StatusView::State::Verifying
                                          : StatusView::State::Incomplete;
    view_.downloaded =
        view_.state == StatusView::State::Verifying ? checkedBytes() : event.downloaded;
    up_.add(now, event.uploadedTotal);
    view_.up = up_.perSecond().value_or(event.uploadSpeed);
    view_.uploadedTotal = event.uploadedTotal;
    view_.peers = event.peers;
  } else if (event.type == "completed" && !sharesTerminal_) {
    // The event went elsewhere (a file, a pipe): the person learns here what
    // was saved where.
    explain(savedSentence(event.name, event.total, event.output));
    return;
  } else {
    // "completed" and "error" end the run: the line makes room for whatever
    // the shell prints next.
    clear();
    return;
  }
  pending_ = true;
  draw(false);
}

void TerminalStatus::explain(std::string_view sentence) {
  if (gone_) return;
  const std::string erase = shown_ && !finished_ ? "\r\x1b[K" : "";
  finished_ = true;
  writeAll(erase + "kuv-torrent: " + std::string(sentence) + "\n");
}

void TerminalStatus::remark(std::string_view sentence) {
  if (finished_ || gone_) return;
  const std::string erase = shown_ ? "\r\x1b[K" : "";
  writeAll(erase + "kuv-torrent: " + std::string(sentence) + "\n");
  // The line comes back below the sentence at once.
  shown_ = false;
  pending_ = true;
  draw(true);
}

std::int64_t TerminalStatus::checkedBytes() const {
  if (!checking_ || view_.total <= 0) return 0;
  return static_cast<std::int64_t>(std::clamp(*checking_, 0.0, 1.0) *
                                   static_cast<double>(view_.total));
}

void TerminalStatus::stopped(std::string_view source) {
  if (finished_ || gone_) return;
  std::string line;
  const std::string name = "'" + platform::terminalText(view_.name) + "'";
  switch (view_.state) {
    case StatusView::State::Fetching:
    case StatusView::State::Searching:
      line = "stopped while looking for " + describeSource(source) + "; nothing was downloaded";
      break;
    case StatusView::State::Downloading:
      line = "stopped downloading " + name + " at " + percent(view_.downloaded, view_.total) +
             " (" + formatBytesOf(view_.downloaded, view_.total) + "); the same command resumes it";
      break;
    case StatusView::State::Verifying:
      line = "stopped checking " + name + " at " + percent(view_.downloaded, view_.total) +
             (seedOnly_ ? ", before it was seeded" : "; the same command resumes it");
      break;
    case StatusView::State::Incomplete:
    case StatusView::State::Seeding:
      line = "stopped seeding " + name + " after sending " +
             formatBytes(static_cast<double>(view_.uploadedTotal));
      break;
  }
  explain(line);
}

void TerminalStatus::sourceAdded() {
  fetchingFrom_.reset();
  if (finished_ || view_.state != StatusView::State::Fetching) return;
  view_.state = StatusView::State::Searching;
  pending_ = true;
  // Drawn at once: the metadata wait that may follow writes no event.
  draw(true);
}

void TerminalStatus::draw(bool force) {
  const auto now = std::chrono::steady_clock::now();
  if (!pending_ || (!force && shown_ && now - lastDraw_ < kRedrawInterval)) return;
  pending_ = false;
  lastDraw_ = now;
  shown_ = true;
  // Carriage return, the text, then erase whatever a longer line left.
  writeAll("\r" + formatStatus(view_, terminalColumns(fd_)) + "\x1b[K");
}

void TerminalStatus::clear() {
  if (finished_) return;
  finished_ = true;
  if (shown_) writeAll("\r\x1b[K");
}

void TerminalStatus::writeAll(const std::string& bytes) {
  if (gone_) return;
  // One write per update, so that the line is never seen half drawn; a
  // terminal that went away (EIO) ends the drawing, not the run.
  ssize_t n = -1;
  do {
    n = ::write(fd_, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(bytes.size())) {
    gone_ = true;
    finished_ = true;
  }
}

}  // namespace kuv::torrent
