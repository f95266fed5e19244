/*
 * Checks grapheme cluster splitting and character properties against ICU, and against some fixed
 * expectations. For clusters, a UTF-32 text takes two paths: icuBoundaries converts it to UTF-16
 * and walks ICU's iterator, while ourBoundaries converts it to UTF-8 and calls graphemeClusters.
 * Both translate their offsets back to code point positions, so the two lists can be compared
 * directly. Handpicked, pseudo-random and sweeping texts feed that comparison; the property tests
 * pass single code points with no encoding. Texts must hold no surrogates, because appendUtf8 does
 * not check for them.
 */
#include "platform/unicode_text.hpp"

#include <gtest/gtest.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace kuv::platform;
using namespace std::string_literals;

// Encodes by value range: one byte below U+0080, two below U+0800, three below U+10000, otherwise
// four. U+00E9 takes the second branch: 0xe9 >> 6 is 3, giving 0xc3, and 0xe9 & 0x3f is 0x29,
// giving 0xa9. A surrogate would come out as an ill-formed three-byte sequence, so callers drawing
// from the whole code space must skip them.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

// Cluster boundaries as code point positions, end of text included.
std::vector<std::size_t> icuBoundaries(const std::u32string& text) {
  icu::UnicodeString utf16;
  std::vector<std::size_t> codePointAt;  // code point index of each UTF-16 offset
  codePointAt.reserve(2 * text.size() + 1);
  // An append adds one UTF-16 unit, or two above U+FFFF, and the resize labels just the new
  // offsets with i. For U+1F600 followed by b, offsets 0 and 1 map to 0 and offset 2 to 1; the
  // push_back after the loop maps the end, offset 3, to 2.
  for (std::size_t i = 0; i < text.size(); ++i) {
    utf16.append(static_cast<UChar32>(text[i]));
    codePointAt.resize(static_cast<std::size_t>(utf16.length()), i);
  }
  codePointAt.push_back(text.size());
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> iterator(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
  // here and the null check below prevents a dereference.
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  if (!iterator) {
    return {};
  }
  iterator->setText(utf16);
  std::vector<std::size_t> boundaries;
  // next() moves before it reports, so offset 0 is not listed. The number of boundaries therefore
  // equals the number of clusters, and empty text gives an empty list.
  for (std::int32_t at = iterator->next(); at != icu::BreakIterator::DONE; at = iterator->next()) {
    boundaries.push_back(codePointAt[static_cast<std::size_t>(at)]);
  }
  return boundaries;
}

// Clusters are views into the local utf8, so they are turned into positions before the function
// returns. Their sizes are summed to byte offsets, which are looked up as code point indexes: in
// U+00E9 followed by b, a cluster ending at byte 2 becomes position 1.
std::vector<std::size_t> ourBoundaries(const std::u32string& text) {
  std::string utf8;
  std::vector<std::size_t> codePointAt;  // code point index of each byte offset
  utf8.reserve(4 * text.size());
  codePointAt.reserve(4 * text.size() + 1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    appendUtf8(utf8, text[i]);
    codePointAt.resize(utf8.size(), i);
  }
  codePointAt.push_back(text.size());
  const auto clusters = graphemeClusters(utf8);
  EXPECT_TRUE(clusters.has_value());
  std::vector<std::size_t> boundaries;
  if (!clusters) {
    return boundaries;
  }
  boundaries.reserve(clusters->size());
  // Every cluster is the next non-empty piece of the text itself, not a copy.
  bool piecesOfText = true;
  std::size_t end = 0;
  for (const std::string_view cluster : *clusters) {
    // The results gather in one flag, so a long text reports a single failure instead of one per
    // cluster.
    piecesOfText = piecesOfText && !cluster.empty() && cluster.data() == utf8.data() + end;
    end += cluster.size();
    // Clusters that are too long could push end past the text; the clamp keeps the lookup inside
    // codePointAt, and the size check after the loop still reports the mismatch.
    boundaries.push_back(codePointAt[std::min(end, utf8.size())]);
  }
  EXPECT_TRUE(piecesOfText && end == utf8.size());
  return boundaries;
}

// Lists code points in hexadecimal for failure messages, where marks and controls would be
// unreadable as text: e followed by U+0301 gives "0065 0301".
std::string describe(const std::u32string& text) {
  std::string out;
  for (const char32_t c : text) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%s%04X", out.empty() ? "" : " ",
                  static_cast<unsigned>(c));
    out += buffer;
  }
  return out;
}

TEST(GraphemeClusters, TrickyCasesAgreeWithIcuAndExpectedCounts) {
  struct Case {
    const char* what;
    std::u32string text;
    std::size_t clusters;
  };
  // The counts are written by hand, so they hold independently of ICU. Three indicators give 2
  // because flags pair up from the left and the third is left over. In "controls stand alone",
  // U+0308 cannot attach to the control before it, so the five code points stay separate.
  const std::vector<Case> cases = {
      {"empty", U"", 0},
      {"ascii", U"ab-_1", 5},
      {"CR LF is one", U"a\r\nb", 3},
      {"LF CR is two", U"\n\r", 2},
      {"controls stand alone", U"a\u0001\u0308\u0085b", 5},
      {"combining marks", U"e\u0301\u0302x\u0308", 2},
      {"mark at start", U"\u0301a", 2},
      {"Hangul syllables", U"\uAC00\uAC01\uD7A3", 3},
      {"jamo L V T", U"\u1100\u1161\u11A8", 1},
      {"jamo L L LV T", U"\u1100\u1100\uAC00\u11A8", 1},
      {"LVT then V breaks", U"\uAC01\u1161", 2},
      {"T then L breaks", U"\u11A8\u1100", 2},
      {"one flag", U"\U0001F1E9\U0001F1EA", 1},
      {"three indicators", U"\U0001F1E9\U0001F1EA\U0001F1EB", 2},
      {"four indicators", U"\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 2},
      {"indicators after a letter", U"a\U0001F1E9\U0001F1EA\U0001F1EB", 3},
      {"family", U"\U0001F468\u200D\U0001F469\u200D\U0001F467", 1},
      {"skin tones in a ZWJ sequence",
       U"\U0001F469\U0001F3FD\u200D\U0001F91D\u200D\U0001F468\U0001F3FF", 1},
      {"heart with variation selector", U"\u2764\uFE0F\u200D\U0001F525", 1},
      {"ZWJ after a letter does not join", U"a\u200D\U0001F600", 2},
      {"ZWJ alone then pictograph", U"\u200D\U0001F600", 2},
      {"Prepend joins the next", U"\u0600\u0661x", 2},
      {"Prepend before a control", U"\u0600\n", 2},
      {"SpacingMark", U"\u0915\u093F\u0915\u0940", 2},
      {"Devanagari conjunct", U"\u0915\u094D\u0937\u093F", 1},
      {"Devanagari word", U"\u0928\u092E\u0938\u094D\u0924\u0947", 3},
      {"conjunct through nukta and ZWJ", U"\u0915\u093C\u094D\u200D\u0937", 1},
      {"ZWNJ ends a conjunct", U"\u0915\u094D\u200C\u0937", 2},
      {"virama before a vowel letter", U"\u0915\u094D\u0905", 2},
      {"Malayalam conjunct", U"\u0D15\u0D4D\u0D37", 1},
      {"Tamil virama does not link", U"\u0B95\u0BCD\u0BB7", 2},
      {"Gurmukhi virama does not link", U"\u0A15\u0A4D\u0A37", 2},
      {"Thai sara am", U"\u0E01\u0E33", 1},
      {"ZWSP is a control", U"a\u200Bb", 3},
  };
  for (const auto& [what, text, count] : cases) {
    SCOPED_TRACE(what);
    const auto ours = ourBoundaries(text);
    EXPECT_EQ(ours, icuBoundaries(text)) << describe(text);
    EXPECT_EQ(ours.size(), count);
  }
}

// The accented a takes three bytes, the two indicators eight and the exclamation mark one.
// Comparing string_views checks their bytes, not their addresses; ourBoundaries covers the
// addresses.
TEST(GraphemeClusters, ReturnsViewsOfWellFormedText) {
  const std::string text = "a\xCC\x81\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA!";
  const auto clusters = graphemeClusters(text);
  ASSERT_TRUE(clusters.has_value());
  const std::vector<std::string_view> expected = {"a\xCC\x81", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA",
                                                  "!"};
  EXPECT_EQ(*clusters, expected);
}

// Refusal covers the whole text: the last row begins with a complete cluster, yet no clusters at
// all may be returned for it.
TEST(GraphemeClusters, RefusesTextThatIsNotWellFormedUtf8) {
  const std::vector<std::string> cases = {
      "\x80",               // continuation without lead
      "a\xC3",              // truncated
      "\xC0\xAF",           // overlong
      "\xED\xA0\x80",       // surrogate
      "\xF4\x90\x80\x80",   // above U+10FFFF
      "ok\xFF",             // never valid
      "e\xCC\x81\xE2\x82",  // truncated after a valid cluster
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_FALSE(graphemeClusters(text).has_value());
  }
}

// Code points of every grapheme break class, plus a few of no special class.
const std::vector<std::u32string> kPools = {
    U"\r"s,
    U"\n"s,
    U"\u0000\u0007\u001F\u007F\u0085\u00AD\u200B\u2028\uFEFF\U000E0001"s,                // Control
    U"\u0300\u0301\u0308\u094D\u093C\u0E31\u200C\uFE0F\U0001F3FB\U0001F3FF\U000E0020"s,  // Extend
    U"\u200D"s,
    U"\U0001F1E6\U0001F1E9\U0001F1EA\U0001F1FF"s,
    U"\u0600\u0605\u06DD\u070F\u0D4E\U000110BD\U00011A3A"s,              // Prepend
    U"\u0903\u093E\u0940\u0E33\u0EB3\U0001D166"s,                        // SpacingMark
    U"\u0915\u0937\u0995\u0A95\u0B15\u0C15\u0D15\u0B95\u0A15"s,          // Indic consonants
    U"\u094D\u09CD\u0ACD\u0B4D\u0C4D\u0D4D\u0BCD\u0A4D\u0D3B"s,          // viramas
    U"\u1100\u1112\u115F\uA960"s,                                        // L
    U"\u1160\u1175\u11A7\uD7B0"s,                                        // V
    U"\u11A8\u11C2\u11FF\uD7CB"s,                                        // T
    U"\uAC00\uAC1C\uD788"s,                                              // LV
    U"\uAC01\uAC1D\uD7A3"s,                                              // LVT
    U"\U0001F600\U0001F468\U0001F469\U0001F91D\u2764\u00A9\U0001FFFD"s,  // Extended_Pictographic
    U"a-_1\u00E9\u0915\u4E00\u0661\u00BD \U00010FFF\U0010FFFF"s,
};

// The fixed seed gives the same texts in every run, so a failure can be repeated. Lengths run from
// 0 to 15, and the loop gives up after five disagreements.
TEST(GraphemeClusters, PseudoRandomMixesAgreeWithIcu) {
  std::mt19937 random(20240611);
  // A plain remainder is used because the results of std::uniform_int_distribution may differ
  // between standard libraries. n must not be 0, so no pool may be empty.
  const auto below = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  int disagreements = 0;
  for (int round = 0; round < 50000 && disagreements < 5; ++round) {
    std::u32string text;
    const std::size_t length = below(16);
    for (std::size_t k = 0; k < length; ++k) {
      if (below(16) == 0) {
        // Anywhere in the code space, to reach classes the pools miss.
        char32_t c = 0;
        // Draws again on a surrogate, which has no well-formed UTF-8 form.
        do {
          c = static_cast<char32_t>(below(0x110000));
        } while (c >= 0xD800 && c <= 0xDFFF);
        text += c;
      } else {
        // Choosing the pool first gives a pool with one member, such as CR, the same chance as a
        // large one, so pairs such as CR LF do turn up.
        const auto& pool = kPools[below(kPools.size())];
        text += pool[below(pool.size())];
      }
    }
    const auto ours = ourBoundaries(text);
    const auto icu = icuBoundaries(text);
    if (ours != icu) {
      ++disagreements;
      ADD_FAILURE() << describe(text) << ": clusters differ from ICU's ("
                    << testing::PrintToString(ours) << " vs " << testing::PrintToString(icu) << ")";
    }
  }
}

// Each code point in neighbourhoods that tell the break classes, the Indic
// conjunct classes and Extended_Pictographic apart, so that every entry of the
// tables is exercised. The code point goes between consecutive fillers, each
// filler being the right neighbour of one occurrence and the left of the next:
// after L and before V (Hangul), after V and before a mark (T, controls),
// after a regional indicator, between CR and LF, inside and after a
// pictographic ZWJ sequence, before a letter and after Prepend, and after and
// before Devanagari consonants and viramas (conjuncts). The code space is cut
// into slices that run as separate tests.
constexpr char32_t kCodeSpaceSlice = 0x110000 / 8;

// The parameter is the first code point of a slice; the test adds kCodeSpaceSlice to find the end.
class EveryCodePointInContext : public ::testing::TestWithParam<char32_t> {};

TEST_P(EveryCodePointInContext, AgreesWithIcu) {
  const char32_t sliceEnd = GetParam() + kCodeSpaceSlice;
  // The order matters, since neighbouring fillers form the context. The last filler, b, and the
  // first, U+1100, always have a break between them, so the run for one code point does not affect
  // the next.
  const std::vector<std::u32string> fillers = {U"\u1100",           U"\u1161",
                                               U"\u0301\U0001F1E6", U"\r",
                                               U"\n\U0001F600",     U"\u200D\U0001F600\u200D",
                                               U"b\u0915\u094D",    U"\u0915",
                                               U"\u0915\u0600",     U"b"};
  constexpr char32_t kChunk = 2048;
  int disagreements = 0;
  for (char32_t first = GetParam(); first < sliceEnd && disagreements < 5; first += kChunk) {
    std::u32string text;
    // One run is 26 code points long: the fillers hold 17 and c is placed nine times between them.
    text.reserve(kChunk * 26);
    for (char32_t c = first; c < first + kChunk && c < sliceEnd; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) {
        continue;
      }
      text += fillers.front();
      for (std::size_t k = 1; k < fillers.size(); ++k) {
        text += c;
        text += fillers[k];
      }
    }
    // The surrogates fill exactly one chunk, the one that starts at U+D800, so its text stays
    // empty.
    if (text.empty()) {
      continue;
    }
    const auto ours = ourBoundaries(text);
    const auto icu = icuBoundaries(text);
    if (ours != icu) {
      ++disagreements;
      // Only the start of the chunk is named; the code point at fault is among the 2048 from there
      // on.
      ADD_FAILURE() << "clusters differ from ICU's for code points from U+" << std::hex
                    << static_cast<unsigned>(first);
    }
  }
}

// Range leaves out its end value, so eight slices start at 0, 0x22000 and so on up to 0xEE000. The
// step must be the constant the test adds to its parameter, or slices would overlap or leave gaps.
INSTANTIATE_TEST_SUITE_P(CodeSpace, EveryCodePointInContext,
                         ::testing::Range(char32_t{0}, char32_t{0x110000}, kCodeSpaceSlice));

// Nothing is encoded here, so surrogates are included. An ICU whose Unicode data differs from ours
// shows up as failures even when no code has changed.
TEST(CharacterProperties, EveryCodePointAgreesWithIcu) {
  std::size_t alphabetic = 0;
  std::size_t numeric = 0;
  std::size_t blankOrInvisible = 0;
  int disagreements = 0;
  for (char32_t c = 0; c <= 0x10FFFF && disagreements < 10; ++c) {
    const auto icuCodePoint = static_cast<UChar32>(c);
    const bool icuAlphabetic = u_hasBinaryProperty(icuCodePoint, UCHAR_ALPHABETIC) != 0;
    const bool icuNumeric = u_getIntPropertyValue(icuCodePoint, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
    // The blank Braille pattern shows as a space without being one to ICU.
    const bool icuBlankOrInvisible =
        u_hasBinaryProperty(icuCodePoint, UCHAR_WHITE_SPACE) != 0 ||
        u_hasBinaryProperty(icuCodePoint, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) != 0 || c == 0x2800;
    if (isAlphabetic(c) != icuAlphabetic || hasNumericType(c) != icuNumeric ||
        isBlankOrInvisible(c) != icuBlankOrInvisible) {
      ++disagreements;
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c);
    }
    // The tallies count ICU's answers, so the minimums below also catch a run in which both sides
    // say no to everything.
    alphabetic += icuAlphabetic ? 1 : 0;
    numeric += icuNumeric ? 1 : 0;
    blankOrInvisible += icuBlankOrInvisible ? 1 : 0;
  }
  // Both properties are large; a table that lost its entries would agree
  // with nothing here.
  EXPECT_GT(alphabetic, 100000U);
  EXPECT_GT(numeric, 1000U);
  EXPECT_GT(blankOrInvisible, 4000U);  // the tag and variation selector blocks alone
}

TEST(CharacterProperties, KnownCharacters) {
  struct Case {
    char32_t c;
    bool alphabetic;
    bool numeric;
  };
  // Expected values are fixed, without ICU. The two properties are independent: U+2167 and U+4E00
  // have both, U+00BD is only numeric, and U+0345 is alphabetic although U+0301, also a combining
  // mark, is not.
  const std::vector<Case> cases = {
      {U'a', true, false},           {U'Z', true, false},      {U'5', false, true},
      {U'-', false, false},          {U'_', false, false},     {U' ', false, false},
      {U'\u00BD', false, true},      {U'\u2167', true, true},  {U'\u4E00', true, true},
      {U'\u5B57', true, false},      {U'\u4E09', true, true},  {U'\u0661', false, true},
      {U'\u0301', false, false},     {U'\u0345', true, false}, {U'\U0001F600', false, false},
      {U'\U0010FFFF', false, false},
  };
  for (const auto& [c, alphabetic, numeric] : cases) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<unsigned>(c));
    EXPECT_EQ(isAlphabetic(c), alphabetic);
    EXPECT_EQ(hasNumericType(c), numeric);
  }
}

}  // namespace
