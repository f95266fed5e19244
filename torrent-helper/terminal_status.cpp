#include "torrent-helper/terminal_status.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <vector>

#include "torrent-helper/error_texts.hpp"

namespace kuv::torrent {
namespace {

// Ticks of the loops come every 500 ms; a redraw needs most of that interval
// behind it, so that "stage" and "ready" arriving together or a late tick
// never make the line flicker more than twice a second.
constexpr std::chrono::milliseconds kRedrawInterval{450};
// Weight of the newest rate in the average behind the time left: enough to
// follow a real change within a few seconds, not every jitter of a tick.
constexpr double kRateWeight = 0.3;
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

// The name as printable glyphs: bytes that are not UTF-8 and control
// characters (C0, DEL, C1) each become '?'.
std::vector<Glyph> printableGlyphs(const std::string& text) {
  std::vector<Glyph> glyphs;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t c = 0;
    if (lead < 0x80) {
      length = 1;
      c = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      c = lead & 0x1FU;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      c = lead & 0x0FU;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      c = lead & 0x07U;
    }
    bool valid = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0U) == 0x80U;
      c = (c << 6U) | (next & 0x3FU);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    valid = valid && !(length == 3 && c < 0x800) && !(length == 4 && c < 0x10000) &&
            !(c >= 0xD800 && c <= 0xDFFF) && c <= 0x10FFFF;
    if (!valid) {
      glyphs.push_back({"?", 1});
      ++i;
      continue;
    }
    const bool control = c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F);
    if (control) {
      glyphs.push_back({"?", 1});
    } else {
      glyphs.push_back({text.substr(i, length), columnsOf(c)});
    }
    i += length;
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

int terminalColumns(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return kDefaultColumns;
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
  std::string rest;
  switch (view.state) {
    case StatusView::State::Searching:
      rest = texts::kStageSearching;
      break;
    case StatusView::State::Downloading:
      rest = "  " + percent(view.downloaded, view.total) + "  down " + formatBytes(view.down) +
             "/s  up " + formatBytes(view.up) + "/s  " + peers(view.peers) + "  " +
             (view.secondsLeft ? formatDuration(*view.secondsLeft) : std::string("-:--")) + " left";
      break;
    case StatusView::State::Verifying:
      rest = "  verifying " + percent(view.downloaded, view.total) + "  " + peers(view.peers);
      break;
    case StatusView::State::Seeding:
      rest = "  seeding  up " + formatBytes(view.up) + "/s  " +
             formatBytes(static_cast<double>(view.uploadedTotal)) + " sent  " + peers(view.peers);
      break;
  }
  const int room = std::max(columns - 1, 1);
  const auto restWidth = static_cast<int>(rest.size());  // ASCII only
  std::vector<Glyph> name = view.state == StatusView::State::Searching ? std::vector<Glyph>{}
                                                                       : printableGlyphs(view.name);
  int nameWidth = 0;
  for (const Glyph& g : name) nameWidth += g.width;

  std::string line;
  if (nameWidth + restWidth <= room) {
    for (const Glyph& g : name) line += g.bytes;
    return line + rest;
  }
  // The name gives way first, down to a few characters and an ellipsis.
  constexpr int kShortestName = 4;
  const int nameRoom = room - restWidth;
  if (nameRoom >= kShortestName) {
    int used = 0;
    for (const Glyph& g : name) {
      if (used + g.width > nameRoom - 3) break;
      line += g.bytes;
      used += g.width;
    }
    return line + "..." + rest;
  }
  // A very narrow terminal: what fits of the figures alone.
  const std::size_t from = rest.starts_with("  ") ? 2 : 0;
  return rest.substr(from, static_cast<std::size_t>(room));
}

void TerminalStatus::seen(const Event& event) {
  if (finished_) return;
  if (event.type == "stage") {
    view_.state = StatusView::State::Searching;
  } else if (event.type == "ready") {
    view_.state = StatusView::State::Downloading;
    view_.name = event.name;
    view_.total = event.total;
  } else if (event.type == "progress") {
    view_.state = StatusView::State::Downloading;
    view_.downloaded = event.downloaded;
    view_.down = event.speed;
    view_.up = event.uploadSpeed;
    view_.peers = event.peers;
    averageDown_ = averageDown_ == 0 ? event.speed
                                     : kRateWeight * event.speed + (1 - kRateWeight) * averageDown_;
    const std::int64_t missing = view_.total - view_.downloaded;
    if (missing <= 0) {
      view_.secondsLeft = 0;
    } else if (averageDown_ >= 1) {
      view_.secondsLeft =
          static_cast<std::int64_t>(std::ceil(static_cast<double>(missing) / averageDown_));
    } else {
      view_.secondsLeft.reset();
    }
  } else if (event.type == "seed-check" || event.type == "seeding") {
    view_.state =
        event.type == "seeding" ? StatusView::State::Seeding : StatusView::State::Verifying;
    view_.downloaded = event.downloaded;
    view_.up = event.uploadSpeed;
    view_.uploadedTotal = event.uploadedTotal;
    view_.peers = event.peers;
  } else {
    // "completed" and "error" end the run: the line makes room for whatever
    // the shell prints next.
    clear();
    return;
  }
  pending_ = true;
  draw(false);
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
  // One write per update, so that the line is never seen half drawn; a
  // terminal that went away (EIO) ends the drawing, not the run.
  ssize_t n = -1;
  do {
    n = ::write(fd_, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(bytes.size())) finished_ = true;
}

}  // namespace kuv::torrent
