#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kuv::torrent {

// One line of the event stream. Zero and empty fields stay off the line.
struct Event {
  std::string type;
  std::string stage;
  std::string name;
  std::int64_t downloaded = 0;
  std::int64_t total = 0;
  double speed = 0;
  double uploadSpeed = 0;
  std::int64_t downloadedTotal = 0;
  std::int64_t uploadedTotal = 0;
  std::int64_t peers = 0;
  std::int64_t seeds = 0;
  std::string output;
  std::string error;
};

// The capabilities line; every field is always written.
struct CapabilityEvent {
  std::string type = "capabilities";
  std::int64_t protocol = 2;
  bool rateLimits = true;
  bool trafficTotals = true;
  bool seedOnly = true;
};

// A JSON string literal: '<', '>', '&', U+2028 and U+2029 as \u escapes,
// invalid UTF-8 bytes as \ufffd, short escapes for \b \f \n \r \t.
[[nodiscard]] std::string encodeString(std::string_view text);
// The shortest text that reads back to the same double; exponent form below
// 1e-6 and from 1e21 on.
[[nodiscard]] std::string encodeDouble(double value);
// The compact JSON object followed by a line feed.
[[nodiscard]] std::string encodeEvent(const Event& event);
[[nodiscard]] std::string encodeEvent(const CapabilityEvent& event);

// Told of every event just before and after it was written (or its write
// failed), and of what a fatal error means for a person.
class EventObserver {
 public:
  virtual ~EventObserver() = default;
  virtual void before(const Event&) {}
  virtual void seen(const Event& event) = 0;
  virtual void explain(std::string_view) {}
  // Before each tick's event: the share of the data on disk that the engine
  // has checked so far while it checks, nothing once it is done.
  virtual void checking(std::optional<double>) {}
  // A sentence for a person while the run goes on.
  virtual void remark(std::string_view) {}
};

// Writes each line with one write(2). After the first failed write it stays
// silent for the rest of the run.
class EventWriter {
 public:
  explicit EventWriter(int fd) : fd_(fd) {}
  void write(const Event& event) {
    if (observer_ != nullptr) observer_->before(event);
    writeLine(encodeEvent(event));
    if (observer_ != nullptr) observer_->seen(event);
  }
  // A sentence for a person about the run's end; never on the event stream.
  void explain(std::string_view sentence) {
    if (observer_ != nullptr) observer_->explain(sentence);
  }
  void checking(std::optional<double> share) {
    if (observer_ != nullptr) observer_->checking(share);
  }
  void remark(std::string_view sentence) {
    if (observer_ != nullptr) observer_->remark(sentence);
  }
  // Whether anyone reads the sentences (a person at a terminal).
  [[nodiscard]] bool observed() const { return observer_ != nullptr; }
  void write(const CapabilityEvent& event) { writeLine(encodeEvent(event)); }
  [[nodiscard]] bool failed() const { return failed_; }
  // One observer at most; nullptr removes it. It must outlive the writes.
  void observe(EventObserver* observer) { observer_ = observer; }

 private:
  void writeLine(const std::string& line);
  int fd_;
  bool failed_ = false;
  EventObserver* observer_ = nullptr;
};

}  // namespace kuv::torrent
