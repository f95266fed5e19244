#pragma once

#include <string>
#include <string_view>

// What kuv-torrent tells a person at a terminal when a run ends early. The
// parent reads the event stream, whose texts stay exactly as they are; these
// sentences say what could not be done, and to which file or source.
namespace kuv::torrent {

// The source as a person recognises it, quoted and safe to print: a magnet
// link only up to its hash, since its trackers and name follow in a long tail.
[[nodiscard]] std::string describeSource(std::string_view source);

// A failed check of the command line or of the data folder, given the error
// event's text.
[[nodiscard]] std::string checkFailureSentence(std::string_view text, std::string_view dir);

// The engine could not be started; `cause` is what it said.
[[nodiscard]] std::string engineFailureSentence(std::string_view cause);

enum class SourceStep { Adding, Fetching, WaitingForMetadata, LoadingMetadata };
// The source could not be turned into a torrent. `stopRequested`: a stop
// signal came during the step (only a fetch is cut short by one).
[[nodiscard]] std::string sourceFailureSentence(std::string_view source, SourceStep step,
                                                std::string_view cause, bool stopRequested);

// The engine gave up on the torrent while downloading or seeding it.
[[nodiscard]] std::string transferFailureSentence(std::string_view name, bool seeding,
                                                  std::string_view cause);

}  // namespace kuv::torrent
