// kuv-torrent's command line follows a fixed convention that its callers
// and their scripts rely on, reproduced here on purpose:
// - one or two dashes alike; "-name value" or "-name=value"; a boolean flag
//   takes a value only after "=" (1, 0, t, f, true, false in three casings);
// - integers in decimal, or with a 0x, 0o, 0b or leading-0 base prefix;
// - the flags end at the first argument that is not one, or after "--";
// - "-h" or "-help" prints the usage and exits 0 ("-version", which the
//   callers never send, prints the version); a bad command line prints
//   its message and the usage to stderr and exits 2;
// - the usage lists the flags sorted by name, each with its help text on the
//   next line after four spaces and a tab, and the messages quote values in a
//   fixed escaping.
// A general flag library differs in at least one of these. Keep the texts and
// the layout byte for byte.
#include "torrent-helper/flags.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>

#include "platform/terminal_text.hpp"
#include "platform/utf8.hpp"

namespace kuv::torrent {
namespace {

enum class Kind { Text, Boolean, Integer };

struct FlagDefinition {
  const char* name;
  Kind kind;
  const char* help;
};

// Registration order; the usage text sorts by name.
constexpr std::array<FlagDefinition, 7> kFlags{{
    {"source", Kind::Text, "magnet URI, .torrent file, or http(s) .torrent URL"},
    {"dir", Kind::Text, "directory to store torrent data"},
    {"no-upload", Kind::Boolean, "disable torrent upload traffic"},
    {"seed-only", Kind::Boolean, "seed already-complete data without downloading missing pieces"},
    {"capabilities", Kind::Boolean, "print KUV torrent-helper capabilities and exit"},
    {"download-limit", Kind::Integer, "download limit in bytes/second; 0 is unlimited"},
    {"upload-limit", Kind::Integer, "upload limit in bytes/second; 0 is unlimited"},
}};

const FlagDefinition* findFlag(std::string_view name) {
  for (const auto& flag : kFlags) {
    if (name == flag.name) return &flag;
  }
  return nullptr;
}

void assign(Options& options, std::string_view name, std::string_view text) {
  if (name == "source") options.source = std::string(text);
  if (name == "dir") options.dir = std::string(text);
}
void assign(Options& options, std::string_view name, bool value) {
  if (name == "no-upload") options.noUpload = value;
  if (name == "seed-only") options.seedOnly = value;
  if (name == "capabilities") options.capabilities = value;
}
void assign(Options& options, std::string_view name, std::int64_t value) {
  if (name == "download-limit") options.downloadLimit = value;
  if (name == "upload-limit") options.uploadLimit = value;
}

// Shown as it is in a quoted value: not a character that acts on the
// terminal, and not one of the invisible format characters a reader would
// otherwise miss.
bool shownAsIs(char32_t cp) {
  return !platform::isTerminalControl(cp) && cp != 0xAD && cp != 0xFEFF &&
         !(cp >= 0x200B && cp <= 0x200F) && !(cp >= 0xE000 && cp <= 0xF8FF);
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const auto character = platform::utf8CharacterAt(text, 0);
    if (!character) {
      platform::appendEscapedByte(out, static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    const char32_t cp = character->codePoint;
    const std::size_t len = character->length;
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (shownAsIs(cp)) {
      out.append(text.substr(0, len));
    } else {
      platform::appendEscapedCharacter(out, cp);
    }
    text.remove_prefix(len);
  }
  out += '"';
  return out;
}

bool parseBool(std::string_view text, bool& out) {
  static constexpr std::array<std::string_view, 6> kTrue{"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::array<std::string_view, 6> kFalse{"0", "f", "F", "false", "FALSE", "False"};
  if (std::find(kTrue.begin(), kTrue.end(), text) != kTrue.end()) {
    out = true;
    return true;
  }
  if (std::find(kFalse.begin(), kFalse.end(), text) != kFalse.end()) {
    out = false;
    return true;
  }
  return false;
}

std::string parseInt64(std::string_view text, std::int64_t& out) {
  static constexpr const char* kParse = "parse error";
  static constexpr const char* kRange = "value out of range";
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  unsigned base = 10;
  if (text.size() >= 2 && text[0] == '0') {
    const char p = text[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      text.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      text.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      text.remove_prefix(2);
    } else {
      base = 8;
      text.remove_prefix(1);
    }
  }
  if (text.empty()) return kParse;
  // Magnitude limit: 2^63 for a negative value, 2^63-1 otherwise.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1u : 0u);
  std::uint64_t value = 0;
  for (const char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      digit = static_cast<unsigned>(c - 'a') + 10;
    } else if (c >= 'A' && c <= 'Z') {
      digit = static_cast<unsigned>(c - 'A') + 10;
    } else {
      return kParse;
    }
    if (digit >= base) return kParse;
    if (value > (limit - digit) / base) return kRange;
    value = value * base + digit;
  }
  if (negative) {
    out = value == limit ? std::numeric_limits<std::int64_t>::min()
                         : -static_cast<std::int64_t>(value);
  } else {
    out = static_cast<std::int64_t>(value);
  }
  return {};
}

ParseResult parseFlags(const std::vector<std::string>& args) {
  Options options;
  // Where the flags end, and the boolean flag last given bare.
  std::size_t end = args.size();
  std::string_view lastBareBoolean;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {
      end = i;
      break;
    }
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is consumed
        end = i + 1;
        lastBareBoolean = {};  // what follows was meant to be no flag's value
        break;
      }
    }
    lastBareBoolean = {};
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return BadCommandLine{"bad flag syntax: " + std::string(arg)};
    }
    std::string_view value;
    bool hasValue = false;
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const FlagDefinition* flag = findFlag(name);
    if (flag == nullptr) {
      if (name == "help" || name == "h") return HelpRequested{};
      // Not one of the flags: the usage text and the messages stay as the
      // parent knows them, and "-version=..." is still an unknown flag.
      if (name == "version" && !hasValue) return VersionRequested{};
      return BadCommandLine{"flag provided but not defined: -" + std::string(name)};
    }
    if (flag->kind == Kind::Boolean) {
      bool b = true;
      if (hasValue && !parseBool(value, b)) {
        return BadCommandLine{"invalid boolean value " + quote(value) + " for -" +
                              std::string(name) + ": parse error"};
      }
      assign(options, name, b);
      if (!hasValue) lastBareBoolean = name;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        return BadCommandLine{"flag needs an argument: -" + std::string(name)};
      }
      value = args[++i];
    }
    if (flag->kind == Kind::Text) {
      assign(options, name, value);
    } else {
      std::int64_t n = 0;
      if (const std::string reason = parseInt64(value, n); !reason.empty()) {
        return BadCommandLine{"invalid value " + quote(value) + " for flag -" + std::string(name) +
                              ": " + reason};
      }
      assign(options, name, n);
    }
  }
  Parsed parsed{options, {args.begin() + static_cast<std::ptrdiff_t>(end), args.end()}, {}};
  bool value = false;
  if (!parsed.ignored.empty() && !lastBareBoolean.empty() &&
      parseBool(parsed.ignored.front(), value)) {
    parsed.bareBooleanBefore = std::string(lastBareBoolean);
  }
  return parsed;
}

std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

std::string usageText(std::string_view program) {
  std::vector<const FlagDefinition*> sorted;
  for (const auto& flag : kFlags) sorted.push_back(&flag);
  std::sort(sorted.begin(), sorted.end(), [](const FlagDefinition* a, const FlagDefinition* b) {
    return std::string_view(a->name) < std::string_view(b->name);
  });
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const FlagDefinition* flag : sorted) {
    out += "  -";
    out += flag->name;
    if (flag->kind == Kind::Text) out += " string";
    if (flag->kind == Kind::Integer) out += " int";
    out += "\n    \t";
    out += flag->help;
    out += '\n';
  }
  return out;
}

}  // namespace kuv::torrent
