#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kuv::torrent {

// The helper's command line after parsing. Every value starts at zero.
struct Options {
  std::string source;
  std::string dir;
  bool noUpload = false;
  bool seedOnly = false;
  bool capabilities = false;
  std::int64_t downloadLimit = 0;
  std::int64_t uploadLimit = 0;
};

// What the parser decided. `Parsed` carries the options; `HelpRequested`
// means the usage text was asked for (exit 0); `BadCommandLine` carries the
// one-line message (exit 2). In both of these cases the usage text goes to
// standard error. `VersionRequested`: a bare -version or --version, which a
// person types and the desktop application never sends (exit 0).
struct Parsed {
  Options options;
  // The arguments after the flags (after the first one that is not a flag,
  // or after "--"), which the helper does not use.
  std::vector<std::string> ignored;
  // The boolean flag given bare right before them, when the first of them
  // reads as a boolean value: "-seed-only false" meant -seed-only=false.
  std::string bareBooleanBefore;
};
struct HelpRequested {};
struct VersionRequested {};
struct BadCommandLine {
  std::string message;
};
using ParseResult = std::variant<Parsed, HelpRequested, VersionRequested, BadCommandLine>;

// Parses the arguments after the program name.
[[nodiscard]] ParseResult parseFlags(const std::vector<std::string>& args);

// "Usage of <program>:" followed by two lines per flag, sorted by name.
[[nodiscard]] std::string usageText(std::string_view program);

// Double-quoted text with backslash escapes for quotes, backslashes,
// control characters and bytes that are not valid UTF-8.
[[nodiscard]] std::string quote(std::string_view text);

// A signed 64-bit integer in decimal, or with a 0x/0o/0b or leading-0 octal
// prefix, and an optional sign. Empty text on success, else "parse error" or
// "value out of range".
[[nodiscard]] std::string parseInt64(std::string_view text, std::int64_t& out);

// 1, 0, t, f, T, F, true, false, TRUE, FALSE, True, False.
[[nodiscard]] bool parseBool(std::string_view text, bool& out);

// White space trimmed from both ends.
[[nodiscard]] std::string_view trimSpace(std::string_view text);

}  // namespace kuv::torrent
