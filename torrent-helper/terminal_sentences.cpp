#include "torrent-helper/terminal_sentences.hpp"

#include <algorithm>
#include <cctype>

#include "torrent-helper/error_texts.hpp"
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
  return "'" + printableText(text) + "'";
}

}  // namespace

std::string describeSource(std::string_view source) {
  std::string text = trimmed(source);
  if (startsWithNoCase(text, "magnet:?")) {
    if (const auto tail = text.find('&'); tail != std::string::npos) text = text.substr(0, tail);
    return "the magnet link " + quoted(text);
  }
  if (startsWithNoCase(text, "http://") || startsWithNoCase(text, "https://")) {
    return "the .torrent file at " + quoted(text);
  }
  return "the torrent file " + quoted(text);
}

std::string checkFailureSentence(std::string_view text, std::string_view dir) {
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
  return "cannot create the data folder " + quoted(dir) + ": " + printableText(text);
}

std::string engineFailureSentence(std::string_view cause) {
  return "cannot start the torrent engine: " + printableText(cause);
}

std::string sourceFailureSentence(std::string_view source, SourceStep step, std::string_view cause,
                                  bool stopRequested) {
  const std::string what = describeSource(source);
  if (stopRequested && step == SourceStep::Fetching) {
    return "stopped while downloading " + what + "; nothing was downloaded";
  }
  switch (step) {
    case SourceStep::Adding:
      return "cannot use " + what + ": " + printableText(cause);
    case SourceStep::Fetching:
      return "cannot download " + what + ": " + printableText(cause);
    case SourceStep::WaitingForMetadata:
      return "cannot get the torrent from " + what + ": " + printableText(cause);
    case SourceStep::LoadingMetadata:
      return "cannot load the torrent's metadata from " + what;
  }
  return printableText(cause);
}

std::string transferFailureSentence(std::string_view name, bool seeding, std::string_view cause) {
  return std::string(seeding ? "seeding " : "downloading ") + quoted(name) +
         " failed: " + printableText(cause);
}

}  // namespace kuv::torrent
