/*
 * Hands parseFlags small argument lists, without a program name, and checks which alternative of
 * the returned variant comes back: Parsed, BadCommandLine, HelpRequested or VersionRequested. Two
 * helpers reduce that variant to an error text or an Options value, so that the tables can compare
 * plain values row by row. Error messages and the usage text are compared whole, so a change of
 * wording in the parser has to be made here too.
 */
#include "torrent-helper/flags.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kuv::torrent {
namespace {

using Args = std::vector<std::string>;

// Every alternative but BadCommandLine, help and version included, gives the placeholder, so a
// wrong outcome shows up as a readable mismatch instead of a null dereference.
std::string errorOf(const Args& args) {
  const ParseResult result = parseFlags(args);
  const auto* bad = std::get_if<BadCommandLine>(&result);
  return bad != nullptr ? bad->message : "<no error>";
}

// Uses EXPECT because a gtest ASSERT can only stand in a function returning void. After a failure
// the caller goes on with default Options. The streamed errorOf call parses the arguments a second
// time, but only when the check fails.
Options optionsOf(const Args& args) {
  const ParseResult result = parseFlags(args);
  const auto* parsed = std::get_if<Parsed>(&result);
  EXPECT_NE(parsed, nullptr) << errorOf(args);
  return parsed != nullptr ? parsed->options : Options{};
}

TEST(Flags, AcceptedForms) {
  // Rows are filled by position. Swapping two of the three booleans or the two limits still
  // compiles, so new fields need every row checked.
  struct Case {
    Args args;
    std::string source, dir;
    bool noUpload, seedOnly, capabilities;
    std::int64_t down, up;
  };
  // The rows pin how values are read. Only the first '=' splits, so "--source=a=b" gives "a=b"; a
  // text flag takes the next word even if it starts with a dash; a repeated flag keeps its last
  // value. Limits take a sign and a base prefix: 0x10 is 16, -0b101 is -5, and both 0o17 and 017
  // are octal 15.
  const std::vector<Case> cases = {
      {{}, "", "", false, false, false, 0, 0},
      {{"-source", "s", "--dir=d"}, "s", "d", false, false, false, 0, 0},
      {{"--source=a=b", "-dir", "-x"}, "a=b", "-x", false, false, false, 0, 0},
      {{"-source="}, "", "", false, false, false, 0, 0},
      {{"-no-upload", "--capabilities"}, "", "", true, false, true, 0, 0},
      {{"-no-upload=false", "-seed-only=T"}, "", "", false, true, false, 0, 0},
      // A bare word after a boolean ends the flags.
      {{"-seed-only", "false", "-source", "x", "-dir", "y"}, "", "", false, true, false, 0, 0},
      {{"-source", "x", "--", "-dir", "y"}, "x", "", false, false, false, 0, 0},
      {{"-source", "x", "-", "-dir", "y"}, "x", "", false, false, false, 0, 0},
      {{"-source=1", "-source=2"}, "2", "", false, false, false, 0, 0},
      {{"-download-limit", "0x10", "-upload-limit=-0b101"}, "", "", false, false, false, 16, -5},
      {{"-download-limit=0o17", "-upload-limit=017"}, "", "", false, false, false, 15, 15},
      {{"-download-limit=9223372036854775807", "-upload-limit=-9223372036854775808"},
       "",
       "",
       false,
       false,
       false,
       INT64_MAX,
       INT64_MIN},
      {{"-download-limit=+7", "-upload-limit=0"}, "", "", false, false, false, 7, 0},
  };
  for (const auto& c : cases) {
    const Options o = optionsOf(c.args);
    // The trace names the row for the comparisons below. A row that does not parse at all is
    // reported by optionsOf.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(o.source, c.source);
    EXPECT_EQ(o.dir, c.dir);
    EXPECT_EQ(o.noUpload, c.noUpload);
    EXPECT_EQ(o.seedOnly, c.seedOnly);
    EXPECT_EQ(o.capabilities, c.capabilities);
    EXPECT_EQ(o.downloadLimit, c.down);
    EXPECT_EQ(o.uploadLimit, c.up);
  }
}

// What follows the flags is kept apart, to be reported as ignored, with the
// boolean flag it was probably meant for.
TEST(Flags, ArgumentsAfterTheFlags) {
  struct Case {
    Args args;
    Args ignored;
    std::string bareBooleanBefore;
  };
  // "--" is swallowed as a terminator, while a lone "-" stays in the ignored list as its first
  // word. The flag name is recorded without dashes however it was typed: "--no-upload 1" gives
  // ignored {"1"} and "no-upload".
  const std::vector<Case> cases = {
      {{"-source", "x", "-dir", "y"}, {}, ""},
      {{"-source", "x", "extra"}, {"extra"}, ""},
      {{"word", "-source", "x"}, {"word", "-source", "x"}, ""},
      {{"-source", "x", "--", "-dir", "y"}, {"-dir", "y"}, ""},
      {{"-source", "x", "--"}, {}, ""},
      {{"-source", "x", "-", "-dir"}, {"-", "-dir"}, ""},
      {{"-seed-only", "false", "-source", "x"}, {"false", "-source", "x"}, "seed-only"},
      {{"--no-upload", "1"}, {"1"}, "no-upload"},
      // Not a boolean value, or the flag already had one, or "--" came first.
      {{"-seed-only", "later"}, {"later"}, ""},
      {{"-seed-only=true", "false"}, {"false"}, ""},
      {{"-seed-only", "--", "false"}, {"false"}, ""},
      // A text flag takes the word as its value: nothing is left over.
      {{"-source", "false"}, {}, ""},
  };
  for (const auto& c : cases) {
    const ParseResult result = parseFlags(c.args);
    const auto* parsed = std::get_if<Parsed>(&result);
    // Has to be fatal, since the next lines dereference the pointer. It ends the whole test, so
    // later rows are not tried.
    ASSERT_NE(parsed, nullptr) << ::testing::PrintToString(c.args);
    EXPECT_EQ(parsed->ignored, c.ignored) << ::testing::PrintToString(c.args);
    EXPECT_EQ(parsed->bareBooleanBefore, c.bareBooleanBefore) << ::testing::PrintToString(c.args);
  }
}

TEST(Flags, BooleanSpellings) {
  for (const char* yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    // The value must be joined with '=', because a separate word after a boolean flag would end
    // the flags instead of being read.
    EXPECT_TRUE(optionsOf({std::string("-no-upload=") + yes}).noUpload) << yes;
  }
  for (const char* no : {"0", "f", "F", "false", "FALSE", "False"}) {
    // The bare flag first turns the option on, so a false result can only come from the second
    // argument. With that argument alone, the default of false would pass even if the spelling
    // were ignored.
    EXPECT_FALSE(optionsOf({"-no-upload", std::string("-no-upload=") + no}).noUpload) << no;
  }
}

TEST(Flags, Errors) {
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"---dir"}, "bad flag syntax: ---dir"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-dir"}, "flag needs an argument: -dir"},
      {{"-download-limit"}, "flag needs an argument: -download-limit"},
      {{"-seed-only=yes"}, "invalid boolean value \"yes\" for -seed-only: parse error"},
      {{"-no-upload="}, "invalid boolean value \"\" for -no-upload: parse error"},
      {{"-download-limit=1_000"}, "invalid value \"1_000\" for flag -download-limit: parse error"},
      {{"-upload-limit", "12k"}, "invalid value \"12k\" for flag -upload-limit: parse error"},
      {{"-upload-limit=08"}, "invalid value \"08\" for flag -upload-limit: parse error"},
      {{"-upload-limit=0x"}, "invalid value \"0x\" for flag -upload-limit: parse error"},
      {{"-upload-limit="}, "invalid value \"\" for flag -upload-limit: parse error"},
      {{"-download-limit=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -download-limit: value out of range"},
      {{"-download-limit=-0x8000000000000001"},
       "invalid value \"-0x8000000000000001\" for flag -download-limit: value out of range"},
      // %q quoting of what the user typed.
      {{"-download-limit=a\"b\\c\td\x01\xff\u00e9"},
       "invalid value \"a\\\"b\\\\c\\td\\x01\\xff\u00e9\" for flag -download-limit: parse error"},
      // A right-to-left override would show the value typed backwards.
      {{"-upload-limit=1\u202e2\u2066"},
       "invalid value \"1\\u202e2\\u2066\" for flag -upload-limit: parse error"},
  };
  for (const auto& [args, message] : cases) {
    EXPECT_EQ(errorOf(args), message) << ::testing::PrintToString(args);
  }
}

TEST(Flags, HelpIsNotAnError) {
  for (const char* help : {"-h", "-help", "--h", "--help"}) {
    // Help wins even after a complete "-source x" has been read.
    EXPECT_TRUE(std::holds_alternative<HelpRequested>(parseFlags({"-source", "x", help}))) << help;
  }
  // Parsing has stopped before a help flag after a bare word.
  EXPECT_TRUE(std::holds_alternative<Parsed>(parseFlags({"word", "-h"})));
}

// -version answers only where a flag can stand, so that no value the parent
// sends (a source, a folder) and no flag of its is ever taken for it.
TEST(Flags, VersionOnlyWhereAFlagStands) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-version"}, {"--version"}, {"-source", "x", "--version", "-dir", "d"}}) {
    EXPECT_TRUE(std::holds_alternative<VersionRequested>(parseFlags(args)))
        << ::testing::PrintToString(args);
  }
  // With a value attached, -version is refused like an unknown flag.
  EXPECT_EQ(errorOf({"-version=true"}), "flag provided but not defined: -version");
  // Both words sit where a text flag expects its value, so they become the source and the folder.
  const Options asValues = optionsOf({"-source", "-version", "-dir", "--version"});
  EXPECT_EQ(asValues.source, "-version");
  EXPECT_EQ(asValues.dir, "--version");
  EXPECT_TRUE(std::holds_alternative<Parsed>(parseFlags({"-source", "x", "word", "--version"})));
  EXPECT_TRUE(std::holds_alternative<Parsed>(parseFlags({"-source", "x", "--", "--version"})));
}

TEST(Flags, UsageTextSortedByName) {
  // The program path is printed as given. Boolean flags show no type word, while the others show
  // "string" or "int". The version and help flags are accepted by the parser but not listed here.
  EXPECT_EQ(usageText("/x/kuv-torrent"),
            "Usage of /x/kuv-torrent:\n"
            "  -capabilities\n    \tprint KUV torrent-helper capabilities and exit\n"
            "  -dir string\n    \tdirectory to store torrent data\n"
            "  -download-limit int\n    \tdownload limit in bytes/second; 0 is unlimited\n"
            "  -no-upload\n    \tdisable torrent upload traffic\n"
            "  -seed-only\n    \tseed already-complete data without downloading missing "
            "pieces\n"
            "  -source string\n    \tmagnet URI, .torrent file, or http(s) .torrent URL\n"
            "  -upload-limit int\n    \tupload limit in bytes/second; 0 is unlimited\n");
}

}  // namespace
}  // namespace kuv::torrent
