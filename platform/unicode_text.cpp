#include "platform/unicode_text.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/utf8.hpp"

namespace kuv::platform {
namespace {

#include "platform/unicode_tables.inc"

template <std::size_t N>
bool inInversionList(const std::array<std::uint32_t, N>& boundaries, char32_t codePoint) {
  const auto after =
      std::upper_bound(boundaries.begin(), boundaries.end(), static_cast<std::uint32_t>(codePoint));
  return (after - boundaries.begin()) % 2 == 1;
}

// The class of the run a code point falls in. The runs start at code point 0,
// so there always is one at or before it.
template <typename Class, std::size_t N>
Class runClass(const std::array<std::uint32_t, N>& runs, char32_t codePoint) {
  const std::uint32_t key = (static_cast<std::uint32_t>(codePoint) << 8U) | 0xffU;
  const auto after = std::upper_bound(runs.begin(), runs.end(), key);
  return static_cast<Class>(*(after - 1) & 0xffU);
}

// Everything the rules ask about one code point.
struct Properties {
  GraphemeBreak breakClass;
  IndicConjunct conjunct;
  bool pictographic;
};

Properties propertiesOf(char32_t codePoint) {
  return {runClass<GraphemeBreak>(kGraphemeBreakRuns, codePoint),
          runClass<IndicConjunct>(kIndicConjunctRuns, codePoint),
          inInversionList(kExtendedPictographic, codePoint)};
}

bool isControlLike(GraphemeBreak value) {
  return value == GraphemeBreak::CR || value == GraphemeBreak::LF ||
         value == GraphemeBreak::Control;
}

// What the rules need to know about the text before a possible boundary.
struct Context {
  GraphemeBreak previous = GraphemeBreak::Other;
  // Regional indicators directly before the boundary, counted modulo 2.
  bool oddRegionalIndicators = false;
  // The text so far ends with Extended_Pictographic Extend*.
  bool pictographicRun = false;
  // The text so far ends with Extended_Pictographic Extend* ZWJ.
  bool pictographicZwj = false;
  // The text so far ends with a linking consonant and marks, without or with
  // a virama among the marks.
  bool conjunctStarted = false;
  bool conjunctLinked = false;
};

bool breaksBetween(const Context& before, const Properties& next) {
  using enum GraphemeBreak;
  const GraphemeBreak previous = before.previous;
  const GraphemeBreak following = next.breakClass;
  if (previous == CR && following == LF) {
    return false;
  }
  if (isControlLike(previous) || isControlLike(following)) {
    return true;
  }
  // Hangul syllable sequences stay together.
  if (previous == L && (following == L || following == V || following == LV || following == LVT)) {
    return false;
  }
  if ((previous == LV || previous == V) && (following == V || following == T)) {
    return false;
  }
  if ((previous == LVT || previous == T) && following == T) {
    return false;
  }
  if (following == Extend || following == ZWJ || following == SpacingMark || previous == Prepend) {
    return false;
  }
  // Consonant, virama, consonant is one character in the scripts the tables
  // mark, as ICU 72 segments them (not every grapheme segmenter does yet).
  if (before.conjunctLinked && next.conjunct == IndicConjunct::Consonant) {
    return false;
  }
  if (before.pictographicZwj && next.pictographic) {
    return false;
  }
  // Flags are pairs of regional indicators.
  if (previous == RegionalIndicator && following == RegionalIndicator) {
    return !before.oddRegionalIndicators;
  }
  return true;
}

Context advance(const Context& before, const Properties& next) {
  using enum GraphemeBreak;
  Context after;
  after.previous = next.breakClass;
  after.oddRegionalIndicators =
      next.breakClass == RegionalIndicator && !before.oddRegionalIndicators;
  after.pictographicRun =
      next.pictographic || (before.pictographicRun && next.breakClass == Extend);
  after.pictographicZwj = before.pictographicRun && next.breakClass == ZWJ;
  // A virama is one of the marks that may follow a consonant as well.
  const bool mark =
      next.conjunct == IndicConjunct::Extend || next.conjunct == IndicConjunct::Linker;
  after.conjunctStarted =
      next.conjunct == IndicConjunct::Consonant || (before.conjunctStarted && mark);
  after.conjunctLinked = before.conjunctStarted && mark &&
                         (before.conjunctLinked || next.conjunct == IndicConjunct::Linker);
  return after;
}

}  // namespace

bool isAlphabetic(char32_t codePoint) {
  return inInversionList(kAlphabetic, codePoint);
}

bool hasNumericType(char32_t codePoint) {
  return inInversionList(kNumeric, codePoint);
}

bool isBlankOrInvisible(char32_t codePoint) {
  return inInversionList(kBlankOrInvisible, codePoint);
}

std::optional<std::vector<std::string_view>> graphemeClusters(std::string_view utf8) {
  std::vector<std::string_view> clusters;
  Context context;
  std::size_t clusterStart = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto character = utf8CharacterAt(utf8, i);
    if (!character) {
      return std::nullopt;
    }
    const Properties next = propertiesOf(character->codePoint);
    if (i > 0 && breaksBetween(context, next)) {
      clusters.push_back(utf8.substr(clusterStart, i - clusterStart));
      clusterStart = i;
    }
    context = advance(context, next);
    i += character->length;
  }
  if (clusterStart < utf8.size()) {
    clusters.push_back(utf8.substr(clusterStart));
  }
  return clusters;
}

}  // namespace kuv::platform
