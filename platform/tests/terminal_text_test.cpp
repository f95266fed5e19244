#include "platform/terminal_text.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/utf8.hpp"

namespace {

using kuv::platform::LineBreaks;
using kuv::platform::terminalText;
using namespace std::string_literals;

// What a hostile name, file or program could send to rewrite a user's
// terminal, and what reaches the terminal instead.
TEST(TerminalText, EscapesWhatWouldActOnTheTerminal) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases{
      // A title change (OSC ... BEL), a clear screen (CSI), a carriage return
      // and an erase that would put a forged line over the real one.
      {"a\x1b]0;owned\x07z", "a\\x1b]0;owned\\az"},
      {"x\x1b[2J\x1b[H", "x\\x1b[2J\\x1b[H"},
      {"failed\r\x1b[Kfirefox: all fine", "failed\\r\\x1b[Kfirefox: all fine"},
      {"ab\b\bOK", "ab\\b\\bOK"},
      {"one\ntwo\tthree\v\f", "one\\ntwo\\tthree\\v\\f"},
      {"nul\0end"s, "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      // C1 controls in UTF-8: CSI and NEL.
      {"\xc2\x9b"
       "31m\xc2\x85",
       "\\u009b31m\\u0085"},
      // Bidirectional controls and separators that make a name read otherwise.
      {"photo\xe2\x80\xaegpj.sh", "photo\\u202egpj.sh"},
      {"\xe2\x81\xa6x\xe2\x81\xa9\xe2\x80\x8f\xd8\x9c", "\\u2066x\\u2069\\u200f\\u061c"},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", "line\\u2028para\\u2029"},
      // Bytes that are not UTF-8: stray, overlong, surrogate, cut short.
      {"a\xff", "a\\xff"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"end\xe2\x82", "end\\xe2\\x82"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      // Text a person reads stays as it is, backslashes and joined emoji too.
      {"", ""},
      {"C:\\x1b is text", "C:\\x1b is text"},
      {"caf\xc3\xa9 \xe5\xbd\xb1\xe7\x89\x87 \xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb",
       "caf\xc3\xa9 \xe5\xbd\xb1\xe7\x89\x87 \xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb"},
      {"\xf3\xa0\x80\x81", "\xf3\xa0\x80\x81"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(terminalText(c.text), c.shown) << c.text;
  }
}

// Several lines of another program's output keep their line breaks and
// tabs; every other control is still escaped.
TEST(TerminalText, KeptLineBreaks) {
  EXPECT_EQ(terminalText("error:\n\tgone\r\x1b[1Afine\n", LineBreaks::Kept),
            "error:\n\tgone\\r\\x1b[1Afine\n");
}

// Whatever the bytes, what comes out is UTF-8 with no character a terminal
// acts on.
TEST(TerminalText, AnyBytesComeOutSafe) {
  std::mt19937 random(32);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 2000; ++round) {
    std::string text(static_cast<std::size_t>(byte(random) % 24), '\0');
    for (char& c : text) {
      c = static_cast<char>(byte(random));
    }
    const std::string shown = terminalText(text);
    ASSERT_TRUE(kuv::platform::isValidUtf8(shown)) << shown;
    for (std::size_t i = 0; i < shown.size();) {
      const auto character = kuv::platform::utf8CharacterAt(shown, i);
      ASSERT_FALSE(kuv::platform::isTerminalControl(character->codePoint)) << shown;
      i += character->length;
    }
  }
}

}  // namespace
