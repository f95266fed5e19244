/*
 * Composes sentences purely from the values passed in; nothing here prints or keeps state. Names,
 * paths, sources and causes pass through platform::terminalText, mostly by way of quoted, before
 * they join the fixed words, and a new sentence has to do the same. Byte counts come from
 * terminal_status, whose explain and remark also add the program name and the line end.
 * helpClosingLine is the exception that brings its own newline.
 */
#include "torrent-helper/terminal_sentences.hpp"

#include <algorithm>
#include <cctype>

#include "platform/terminal_text.hpp"
#include "torrent-helper/error_texts.hpp"
#include "torrent-helper/path_clean.hpp"
#include "torrent-helper/terminal_status.hpp"

namespace kuv::torrent {
namespace {

std::string trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(kSpace) - first + 1));
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char lower, char given) {
           return std::tolower(static_cast<unsigned char>(given)) == lower;
         });
}

std::string quoted(std::string_view text) {
  return "'" + platform::terminalText(text) + "'";
}

}  // namespace

std::string describeSource(std::string_view source) {
  std::string text = trimmed(source);
  if (startsWithNoCase(text, "magnet:?")) {
    // For example "magnet:?xt=urn:btih:abc&dn=name" is shown as "magnet:?xt=urn:btih:abc"; without
    // an '&' the link stays whole.
    if (const auto tail = text.find('&'); tail != std::string::npos) text = text.substr(0, tail);
    return "the magnet link " + quoted(text);
  }
  if (startsWithNoCase(text, "http://") || startsWithNoCase(text, "https://")) {
    return "the .torrent file at " + quoted(text);
  }
  return "the torrent file " + quoted(text);
}

std::string checkFailureSentence(std::string_view text, std::string_view dir) {
  // The checks are told apart by their exact event text. A new check needs its own branch here, or
  // it would be reported as a data folder failure.
  if (text == texts::kSourceAndDirRequired) {
    return "both -source and -dir are required ('kuv-torrent -h' lists the flags)";
  }
  if (text == texts::kNegativeRateLimit) {
    return "-download-limit and -upload-limit cannot be negative";
  }
  if (text == texts::kSeedOnlyNeedsUpload) {
    return "-seed-only uploads what is on disk, which -no-upload forbids";
  }
  // The only other check is the data folder; its text names the folder that
  // could not be made, which may be a parent of the one asked for.
  return "cannot create the data folder " + quoted(dir) + ": " + platform::terminalText(text);
}

std::string engineFailureSentence(std::string_view cause) {
  return "cannot start the torrent engine: " + platform::terminalText(cause);
}

std::string sourceFailureSentence(std::string_view source, SourceStep step, std::string_view cause,
                                  bool stopRequested) {
  const std::string what = describeSource(source);
  // A stop replaces the cause for a fetch only; in the other steps the failure is reported as it
  // is, even if a stop was requested.
  if (stopRequested && step == SourceStep::Fetching) {
    return "stopped while downloading " + what + "; nothing was downloaded";
  }
  // Two steps leave `cause` out of their sentence: NotATorrent, which explains what -source
  // accepts instead, and LoadingMetadata.
  switch (step) {
    case SourceStep::Adding:
      return "cannot use " + what + ": " + platform::terminalText(cause);
    case SourceStep::NotATorrent:
      return "cannot use " + what + ": it is not a torrent file (-source takes a .torrent " +
             "file, a magnet link, or the http(s) address of a .torrent file)";
    case SourceStep::Fetching:
      return "cannot download " + what + ": " + platform::terminalText(cause);
    case SourceStep::WaitingForMetadata:
      return "cannot get the torrent from " + what + ": " + platform::terminalText(cause);
    case SourceStep::LoadingMetadata:
      return "cannot load the torrent's metadata from " + what;
  }
  return platform::terminalText(cause);
}

std::string transferFailureSentence(std::string_view name, bool seeding, std::string_view cause) {
  return std::string(seeding ? "seeding " : "downloading ") + quoted(name) +
         " failed: " + platform::terminalText(cause);
}

// Expects `needed` to exceed `available`: with 5 GiB needed and 3 GiB free it says "needs 5.0 GiB"
// and "2.0 GiB more than is free there". A negative difference would print as "0 B".
std::string noRoomSentence(std::string_view name, std::string_view dir, std::int64_t needed,
                           std::int64_t available) {
  return "cannot download " + quoted(name) + ": it needs " +
         formatBytes(static_cast<double>(needed)) + " in " + quoted(dir) + ", " +
         formatBytes(static_cast<double>(needed - available)) +
         " more than is free there; nothing was written (free some space, or choose another "
         "-dir)";
}

std::string savedSentence(std::string_view name, std::int64_t total, std::string_view output) {
  return "saved " + quoted(name) + " (" + formatBytes(static_cast<double>(total)) + ") to " +
         quoted(output);
}

std::string seedShortfallSentence(const SeedShortfall& s) {
  const std::string name = quoted(s.name);
  const std::string dir = quoted(s.dir);
  std::string missing;
  // A lone file is handled first, with its full path, because the next branch would word it as
  // "none of the 1 files". If no file is missing, `missing` stays empty, and that is what the code
  // below tests.
  if (s.fileCount == 1 && s.missingFiles.size() == 1) {
    missing = quoted(joinPath(s.dir, s.missingFiles.front())) + " is missing";
  } else if (!s.missingFiles.empty() && s.missingFiles.size() == s.fileCount) {
    missing = "none of the " + std::to_string(s.fileCount) + " files of " + name + " is in " + dir;
  } else if (!s.missingFiles.empty()) {
    // With 5 of 12 files missing, three are quoted and ", ..." stands for the other two.
    constexpr std::size_t kNamed = 3;
    missing = std::to_string(s.missingFiles.size()) + " of its " + std::to_string(s.fileCount) +
              " files are missing from " + dir + " (";
    for (std::size_t i = 0; i < s.missingFiles.size() && i < kNamed; ++i) {
      missing += (i == 0 ? "" : ", ") + quoted(s.missingFiles[i]);
    }
    if (s.missingFiles.size() > kNamed) missing += ", ...";
    missing += ")";
  }
  // Nothing passed the check. If every file is nevertheless present, the contents must be what
  // differs, so the sentence blames the data rather than a missing file.
  if (s.verified <= 0) {
    if (missing.empty()) missing = "what is in " + dir + " is not the data of " + name;
    return "nothing to seed: " + missing;
  }
  // Some pieces passed: 512 MiB out of 1 GiB reads "only 0.5/1.0 GiB". Missing files are added as
  // the reason where there are any.
  std::string sentence =
      "only " + formatBytesOf(s.verified, s.total) + " of " + name + " passed the check in " + dir;
  if (!missing.empty()) sentence += "; " + missing;
  return sentence + "; only those pieces are seeded";
}

std::string ignoredArgumentsSentence(const std::vector<std::string>& ignored,
                                     std::string_view bareBooleanBefore) {
  // A shell glob can bring in thousands; the first few say which.
  constexpr std::size_t kNamed = 3;
  std::string sentence = "ignoring " + std::to_string(ignored.size()) +
                         (ignored.size() == 1 ? " argument" : " arguments") + " after the flags:";
  for (std::size_t i = 0; i < ignored.size() && i < kNamed; ++i)
    sentence += " " + quoted(ignored[i]);
  // Five ignored arguments give three quoted ones and "and 2 more".
  if (ignored.size() > kNamed)
    sentence += " and " + std::to_string(ignored.size() - kNamed) + " more";
  // The flag comes without its dash. For "no-upload" followed by "false" the hint ends "as in
  // -no-upload=false". This branch calls front(), so `ignored` must not be empty when a flag is
  // given.
  if (!bareBooleanBefore.empty()) {
    const std::string flag = "-" + platform::terminalText(bareBooleanBefore);
    return sentence + " (" + flag + " takes a value only after '=', as in " + flag + "=" +
           platform::terminalText(ignored.front()) + ")";
  }
  return sentence + " (the flags end at the first argument that is not a flag, or at '--')";
}

std::string helpClosingLine() {
  return "-source and -dir are required; standard output is the event stream, so redirect "
         "it (> events.jsonl); exit statuses and examples: man kuv-torrent\n";
}

}  // namespace kuv::torrent
