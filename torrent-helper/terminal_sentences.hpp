#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// NotATorrent: the file (on disk or fetched) was read, but is no torrent.
enum class SourceStep { Adding, NotATorrent, Fetching, WaitingForMetadata, LoadingMetadata };
// The source could not be turned into a torrent. `stopRequested`: a stop
// signal came during the step (only a fetch is cut short by one).
[[nodiscard]] std::string sourceFailureSentence(std::string_view source, SourceStep step,
                                                std::string_view cause, bool stopRequested);

// The engine gave up on the torrent while downloading or seeding it.
[[nodiscard]] std::string transferFailureSentence(std::string_view name, bool seeding,
                                                  std::string_view cause);

// The download does not fit where it goes: `needed` bytes still to store
// in `dir`, where `available` are free. Nothing of it was written.
[[nodiscard]] std::string noRoomSentence(std::string_view name, std::string_view dir,
                                         std::int64_t needed, std::int64_t available);

// A download finished: what was saved where (when the event that says so
// went to a file or a pipe rather than to the screen).
[[nodiscard]] std::string savedSentence(std::string_view name, std::int64_t total,
                                        std::string_view output);

// What the check of a seed-only run found missing on disk.
struct SeedShortfall {
  std::string name;
  std::string dir;
  std::int64_t verified = 0;  // bytes of the pieces that passed the check
  std::int64_t total = 0;
  std::size_t fileCount = 1;
  // Files of the torrent (paths below `dir`) that are not there at all.
  std::vector<std::string> missingFiles;
};
[[nodiscard]] std::string seedShortfallSentence(const SeedShortfall& shortfall);

// The arguments after the flags, which the helper does not use, and why
// they were taken for no flag: a boolean flag given bare right before them
// (`bareBooleanBefore`) when the first reads as its value.
[[nodiscard]] std::string ignoredArgumentsSentence(const std::vector<std::string>& ignored,
                                                   std::string_view bareBooleanBefore);

// The line after the usage text of -h, for a person at a terminal: what the
// flags alone do not say.
[[nodiscard]] std::string helpClosingLine();

}  // namespace kuv::torrent
