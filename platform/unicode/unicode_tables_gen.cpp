// Build-time tool: reads the character properties the helpers need from ICU
// and writes them as sorted tables, so that programs which must start quickly
// answer the same questions ICU would without loading it.
//
// Usage: kuv_unicode_tables_gen <output file>

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/uversion.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr char32_t kLastCodePoint = 0x10ffff;

// The grapheme break classes the segmentation rules distinguish, in the
// order the generated enumeration lists them. ICU still reports the emoji
// classes Unicode retired (E_Base and the like) through its API, but assigns
// them to no code point any more; the generator refuses them rather than
// silently folding them into Other.
struct BreakClass {
  UGraphemeClusterBreak icu;
  std::string_view name;
};

constexpr BreakClass kBreakClasses[] = {
    {U_GCB_OTHER, "Other"},
    {U_GCB_CR, "CR"},
    {U_GCB_LF, "LF"},
    {U_GCB_CONTROL, "Control"},
    {U_GCB_EXTEND, "Extend"},
    {U_GCB_ZWJ, "ZWJ"},
    {U_GCB_REGIONAL_INDICATOR, "RegionalIndicator"},
    {U_GCB_PREPEND, "Prepend"},
    {U_GCB_SPACING_MARK, "SpacingMark"},
    {U_GCB_L, "L"},
    {U_GCB_V, "V"},
    {U_GCB_T, "T"},
    {U_GCB_LV, "LV"},
    {U_GCB_LVT, "LVT"},
};

std::optional<std::uint32_t> breakClassIndex(char32_t c) {
  const auto value = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_GRAPHEME_CLUSTER_BREAK);
  for (std::uint32_t i = 0; i < std::size(kBreakClasses); ++i) {
    if (kBreakClasses[i].icu == value) {
      return i;
    }
  }
  return std::nullopt;
}

// ICU keeps an Indic consonant cluster (consonant, virama, consonant) in one
// character for these scripts only; each code point takes part as a linking
// consonant, a virama, or a combining mark (or ZWJ) that may sit between them.
constexpr UScriptCode kConjunctScripts[] = {USCRIPT_BENGALI,   USCRIPT_DEVANAGARI, USCRIPT_GUJARATI,
                                            USCRIPT_MALAYALAM, USCRIPT_ORIYA,      USCRIPT_TELUGU};

constexpr std::string_view kConjunctClasses[] = {"None", "Consonant", "Linker", "Extend"};

std::uint32_t conjunctClassIndex(char32_t c) {
  const auto icuCodePoint = static_cast<UChar32>(c);
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(icuCodePoint, &status);
  const bool linkingScript =
      U_SUCCESS(status) && std::find(std::begin(kConjunctScripts), std::end(kConjunctScripts),
                                     script) != std::end(kConjunctScripts);
  const auto syllabic = u_getIntPropertyValue(icuCodePoint, UCHAR_INDIC_SYLLABIC_CATEGORY);
  if (linkingScript && syllabic == U_INSC_CONSONANT) {
    return 1;
  }
  if (linkingScript && syllabic == U_INSC_VIRAMA) {
    return 2;
  }
  const auto breakClass = u_getIntPropertyValue(icuCodePoint, UCHAR_GRAPHEME_CLUSTER_BREAK);
  if ((breakClass == U_GCB_EXTEND && u_getCombiningClass(icuCodePoint) != 0) ||
      breakClass == U_GCB_ZWJ) {
    return 3;
  }
  return 0;
}

// One entry per maximal run of code points with the same class, so that the
// runs cover every code point: (first code point << 8) | class.
std::vector<std::uint32_t> classRuns(const std::function<std::uint32_t(char32_t)>& classOf) {
  std::vector<std::uint32_t> runs;
  std::optional<std::uint32_t> previous;
  for (char32_t c = 0; c <= kLastCodePoint; ++c) {
    const std::uint32_t index = classOf(c);
    if (index != previous) {
      runs.push_back((static_cast<std::uint32_t>(c) << 8U) | index);
      previous = index;
    }
  }
  return runs;
}

// The code points where membership changes, starting with the first member:
// even positions open a range, odd positions close it.
std::vector<std::uint32_t> inversionList(const std::function<bool(char32_t)>& member) {
  std::vector<std::uint32_t> boundaries;
  bool inside = false;
  for (char32_t c = 0; c <= kLastCodePoint; ++c) {
    if (member(c) != inside) {
      boundaries.push_back(c);
      inside = !inside;
    }
  }
  return boundaries;
}

void writeArray(std::ostream& out, std::string_view name,
                const std::vector<std::uint32_t>& values) {
  out << "inline constexpr std::array<std::uint32_t, " << values.size() << "> " << name << " = {\n";
  for (std::size_t i = 0; i < values.size(); ++i) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%06x,", static_cast<unsigned>(values[i]));
    out << (i % 8 == 0 ? "    " : " ") << buffer << (i % 8 == 7 ? "\n" : "");
  }
  if (values.size() % 8 != 0) {
    out << '\n';
  }
  out << "};\n\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << (argc > 0 ? argv[0] : "kuv_unicode_tables_gen") << " <output file>\n";
    return 2;
  }

  const auto alphabetic = inversionList([](char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
  });
  const auto numeric = inversionList([](char32_t c) {
    return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
  });
  const auto pictographic = inversionList([](char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EXTENDED_PICTOGRAPHIC) != 0;
  });
  const auto blankOrInvisible = inversionList([](char32_t c) {
    const auto icuCodePoint = static_cast<UChar32>(c);
    // U+2800, the blank Braille pattern, shows as empty room like a space
    // but is a symbol to Unicode, so neither property has it.
    return u_hasBinaryProperty(icuCodePoint, UCHAR_WHITE_SPACE) != 0 ||
           u_hasBinaryProperty(icuCodePoint, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) != 0 ||
           c == 0x2800;
  });

  for (char32_t c = 0; c <= kLastCodePoint; ++c) {
    if (!breakClassIndex(c)) {
      std::cerr << "unexpected grapheme break class for U+" << std::hex << static_cast<unsigned>(c)
                << '\n';
      return 1;
    }
  }
  const auto breakRuns = classRuns([](char32_t c) { return *breakClassIndex(c); });
  const auto conjunctRuns = classRuns(conjunctClassIndex);

  UVersionInfo unicodeVersion;
  u_getUnicodeVersion(unicodeVersion);
  char unicodeText[U_MAX_VERSION_STRING_LENGTH];
  u_versionToString(unicodeVersion, unicodeText);

  std::ostringstream out;
  out << "// Generated at build time by kuv_unicode_tables_gen from ICU " << U_ICU_VERSION
      << " (Unicode " << unicodeText << "). Do not edit.\n\n";
  out << "enum class GraphemeBreak : std::uint8_t {\n";
  for (const auto& breakClass : kBreakClasses) {
    out << "  " << breakClass.name << ",\n";
  }
  out << "};\n\n";
  out << "enum class IndicConjunct : std::uint8_t {\n";
  for (const auto name : kConjunctClasses) {
    out << "  " << name << ",\n";
  }
  out << "};\n\n";
  out << "// Sorted boundaries: a code point has the property when the number of\n"
         "// entries not greater than it is odd.\n";
  writeArray(out, "kAlphabetic", alphabetic);
  writeArray(out, "kNumeric", numeric);
  writeArray(out, "kExtendedPictographic", pictographic);
  writeArray(out, "kBlankOrInvisible", blankOrInvisible);
  out << "// Sorted runs covering every code point: (first code point << 8) | class.\n";
  writeArray(out, "kGraphemeBreakRuns", breakRuns);
  writeArray(out, "kIndicConjunctRuns", conjunctRuns);

  // Written in one go so that an interrupted build leaves no half table that
  // still compiles.
  const std::string path = argv[1];
  const std::string temporary = path + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << out.str();
    if (!file.flush()) {
      std::cerr << "cannot write " << temporary << '\n';
      return 1;
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::cerr << "cannot rename " << temporary << " to " << path << '\n';
    return 1;
  }
  std::cout << "unicode tables: " << alphabetic.size() << " alphabetic, " << numeric.size()
            << " numeric, " << pictographic.size() << " pictographic, " << blankOrInvisible.size()
            << " blank or invisible boundaries, " << breakRuns.size() << " grapheme break runs, "
            << conjunctRuns.size() << " conjunct runs\n";
  return 0;
}
