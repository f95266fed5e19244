// The pure rules behind saved files and transfers: safe path components,
// unique names, transfer ids, integers read from messages, names a server
// suggests. Tables of cases, called directly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "safari-extension/downloads_placement.hpp"
#include "safari-extension/image_download.hpp"
#include "safari-extension/message_values.hpp"
#include "safari-extension/zip_transfer.hpp"
#include "support/sandbox.hpp"

namespace {

using nlohmann::json;
using Components = std::vector<std::string>;

// The name is split at both kinds of slash, and what is left of each piece becomes one component.
// Dots are trimmed away rather than resolved: ".." vanishes without removing its parent, so
// "a/./b/../c" gives a, b, c, and no result can climb out of a folder. An empty list means no
// usable name.
TEST(SafeRelativePath, Cases) {
  struct Case {
    std::string name;
    Components components;
  };
  // The zero-byte row passes its length, 8, because a string built from the bare literal would end
  // at "nul". Unsafe characters are replaced one for one, while leading and trailing dots and
  // blanks are dropped.
  const std::vector<Case> cases = {
      {"x.zip", {"x.zip"}},
      {"../../x.zip", {"x.zip"}},
      {"a\\b:c.zip", {"a", "b_c.zip"}},
      {"...", {}},
      {"", {}},
      {"//a//b//", {"a", "b"}},
      {"a/./b/../c", {"a", "b", "c"}},
      {" . a . /. b.", {"a", "b"}},
      {"x:y?z%w*v|u\"t<s>r", {"x_y_z_w_v_u_t_s_r"}},
      {std::string("nul\0byte", 8), {"nul_byte"}},
      {"..hidden..", {"hidden"}},
      {std::string(300, 'a'), {std::string(180, 'a')}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kuv::extension::safeRelativePath(c.name), c.components) << c.name;
  }
  // 180 characters of three bytes each would not fit a file name here.
  std::string kanji;
  for (int i = 0; i < 200; ++i) {
    kanji += "日";
  }
  const auto components = kuv::extension::safeRelativePath(kanji);
  // Must stop the test on failure, since components[0] below does not exist in an empty list.
  ASSERT_EQ(components.size(), 1u);
  // The 37 bytes leave room for the 36-character UUID and hyphen that uniqueDestination may put in
  // front of the name. With 218 bytes allowed and three per character, the longest result passing
  // both checks is 216 bytes, or 72 characters.
  EXPECT_LE(components[0].size(), 255u - 37u);
  EXPECT_EQ(components[0].size() % 3, 0u);  // whole characters only
  // The accent belongs to the 181st e, so the cut after 180 must drop both and not leave the mark
  // on the last kept letter.
  EXPECT_EQ(kuv::extension::safeRelativePath(std::string(181, 'e') + "\u0301"),
            Components{std::string(180, 'e')});
}

// Names a person cannot read as they are: controls, bidirectional controls
// and line separators become "_" like the other unsafe characters; blanks
// and invisible characters of every kind go from both ends, so a name of
// nothing else is no name.
TEST(SafeRelativePath, UnreadableCharacters) {
  struct Case {
    std::string name;
    Components components;
  };
  // Replacing and trimming give different results: "\r\n" becomes "__" because an underscore is
  // not trimmed, while a lone zero-width space leaves no component. In the last row the cut at 180
  // characters ends on a wide blank, which is then trimmed, leaving 179.
  const std::vector<Case> cases = {
      {"a\nb6.png", {"a_b6.png"}},
      {"\x1b[31mred.png", {"_[31mred.png"}},
      {"tab\there\r.png", {"tab_here_.png"}},
      {"del\x7f.png", {"del_.png"}},
      {"c1\u0085x\u009b.png", {"c1_x_.png"}},
      {"\u202egpj.sh", {"_gpj.sh"}},
      {"a\u202ab\u202bc\u202cd\u202de.png", {"a_b_c_d_e.png"}},
      {"a\u2066b\u2067c\u2068d\u2069.png", {"a_b_c_d_.png"}},
      {"line\u2028para\u2029.png", {"line_para_.png"}},
      {"\r\n", {"__"}},
      {"\u200b", {}},
      {"\u00a0\u00a0", {}},
      {"\ufeff", {}},
      {"\u3000", {}},
      {"\u2800\u2800", {}},  // the blank Braille pattern shows as a space
      {"\u2800name.png\u2800", {"name.png"}},
      {"dir\u2800/\u2800x.png", {"dir", "x.png"}},
      {"\u200b\u3000\u00a0\ufeff\u2060\u180e\u3164 . ", {}},
      {"name.png\u3000", {"name.png"}},
      {"\u3000\u00a0name.png\u2003\u200b", {"name.png"}},
      {"\u200b/x.png", {"x.png"}},
      {"dir\u3000/\u00a0x.png", {"dir", "x.png"}},
      {"a\u00a0b.png", {"a\u00a0b.png"}},      // a blank inside stays
      {"I \u2764\ufe0f", {"I \u2764\ufe0f"}},  // part of a visible character
      {"\u200dx", {"x"}},
      {"..\u05a0x", {"\u05a0x"}},  // a dot never leads, even with a mark on it
      {std::string(179, 'a') + "\u3000b", {std::string(179, 'a')}},  // cut, then trimmed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kuv::extension::safeRelativePath(c.name), c.components) << c.name;
  }
}

// Letters, digits and other numbers of any script stay, as do "-" and "_"; the rest is dropped,
// not replaced, so "a b.c" and "abc" yield the same id. The result ends at 96 characters, and an
// id with nothing left, or one that is no string, counts as absent.
TEST(ZipTransferId, Cases) {
  struct Case {
    json id;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"abc-DEF_123", "abc-DEF_123"},
      {"a b.c/d\\e:f", "abcdef"},
      {"Ωμέγα-данные-データ-٣٤", "Ωμέγα-данные-データ-٣٤"},
      {"½Ⅻ", "½Ⅻ"},  // numbers that are not digits
      {"🙂 x", "x"},
      {"...", std::nullopt},
      {"", std::nullopt},
      {5, std::nullopt},
      {nullptr, std::nullopt},
      {std::string(120, 'q'), std::string(96, 'q')},
  };
  for (const auto& c : cases) {
    json message = {{"action", "kuv-safari-zip-begin"}};
    // A null row stands for a message without the member, so an explicit null in transferId is not
    // covered here.
    if (!c.id.is_null()) {
      message["transferId"] = c.id;
    }
    EXPECT_EQ(kuv::extension::zipTransferID(message), c.expected) << c.id;
  }
}

TEST(Int64Value, Cases) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    json value;
    std::int64_t expected;
  };
  // Out-of-range values depend on their type: a number is clamped to the nearest limit, but text
  // one past the maximum gives 0. Fractions are cut toward zero, so -3.99 is -3. Text must be a
  // whole ASCII decimal with at most a sign; blanks, separators or trailing letters make it 0.
  const std::vector<Case> cases = {
      {42, 42},
      {-7, -7},
      {5000000000, 5000000000},
      {3.99, 3},
      {-3.99, -3},
      {true, 1},
      {false, 0},
      {"123", 123},
      {"+123", 123},
      {"-123", -123},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", 0},
      {"1,000", 0},
      {"12a", 0},
      {" 12", 0},
      {"12 ", 0},
      {"", 0},
      {"+", 0},
      {"0x10", 0},
      {"١٢", 0},
      {json::array({1}), 0},
      {json::object(), 0},
      {1e30, kMax},
      {-1e30, kMin},
      {std::uint64_t{18446744073709551615U}, kMax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kuv::extension::int64Value(json{{"k", c.value}}, "k"), c.expected) << c.value;
  }
  // A missing member and a null both read as 0, so a caller cannot tell them from a real 0 or from
  // unreadable text.
  EXPECT_EQ(kuv::extension::int64Value(json::object(), "k"), 0);
  EXPECT_EQ(kuv::extension::int64Value(nullptr), 0);
}

// Within these tests the bare name means this fixture, so the library's struct has to be written
// as kuv::extension::Placement.
class Placement : public kuv::test::Sandbox {};

// Numbering starts at 2, takes the first free number and goes before the last extension only,
// hence "x.tar (2).gz".
TEST_F(Placement, UniqueDestinationNumbersTakenNames) {
  const auto folder = root() / "d";
  struct Case {
    std::vector<std::string> existing;
    std::string wished;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, "a.zip", "a.zip"},
      {{"a.zip"}, "a.zip", "a (2).zip"},
      {{"a.zip", "a (2).zip", "a (3).zip"}, "a.zip", "a (4).zip"},
      {{"noext"}, "noext", "noext (2)"},
      {{"x.tar.gz"}, "x.tar.gz", "x.tar (2).gz"},
      {{"dir.zip/"}, "dir.zip", "dir (2).zip"},
  };
  for (const auto& c : cases) {
    // Each row starts from an empty folder, as names left by the row before would shift the
    // numbers.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    for (const auto& name : c.existing) {
      // A trailing slash in the table marks a directory, which occupies a name just as a file
      // does.
      if (name.back() == '/') {
        std::filesystem::create_directories(folder / name);
      } else {
        writeFile(folder / name, "x");
      }
    }
    EXPECT_EQ(kuv::extension::uniqueDestination(folder / c.wished), folder / c.expected)
        << c.wished;
  }
  // A dangling link takes its name too.
  std::filesystem::create_symlink(root() / "nowhere", folder / "link.zip");
  // The link's target does not exist, so a check that follows links would call this name free.
  EXPECT_EQ(kuv::extension::uniqueDestination(folder / "link.zip"), folder / "link (2).zip");
}

TEST_F(Placement, UniqueDestinationFallsBackToAUuidName) {
  const auto folder = root() / "full";
  writeFile(folder / "f.z", "x");
  // Together with "f.z" this takes every name up to "f (9999).z", which forces the fallback.
  for (int n = 2; n <= 9999; ++n) {
    writeFile(folder / ("f (" + std::to_string(n) + ").z"), "");
  }
  const auto chosen = kuv::extension::uniqueDestination(folder / "f.z").filename().string();
  // Expected length is 40: the UUID, a hyphen and "f.z". Checked first because substr(36) throws
  // on a string shorter than 36.
  ASSERT_EQ(chosen.size(), 36u + 1u + 3u) << chosen;
  EXPECT_EQ(chosen.substr(36), "-f.z");
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = chosen[i];
    // Hyphens split the UUID into groups of 8, 4, 4, 4 and 12; the digits must be upper case.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(c, '-');
    } else {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << chosen;
    }
  }
}

// A file of the chosen name that appears between choosing and placing (as
// another program would make it) is never replaced: the next free name is
// taken. Both kinds of source: a named file and an unnamed temporary one.
TEST_F(Placement, PlaceFileNeverReplacesAFileThatAppearedMeanwhile) {
  const auto folder = root() / "dl";
  std::filesystem::create_directories(folder);
  kuv::extension::Placement destination;
  // The name is chosen while "a.zip" is still free. Writing that file any earlier would make this
  // return "a (2).zip" at once, and placeFile would meet no collision.
  destination.destination = kuv::extension::uniqueDestination(folder / "a.zip");
  destination.folder =
      kuv::platform::FileDescriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  writeFile(folder / "a.zip", "appeared meanwhile");

  writeFile(root() / "staged.part", "named source");
  // The test owns this raw descriptor and closes it itself after placing.
  const int named = ::open((root() / "staged.part").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(named, 0);
  const auto first = kuv::extension::placeFile({named, root() / "staged.part"}, destination);
  ::close(named);
  ASSERT_TRUE(first.savedPath) << first.error;
  EXPECT_EQ(*first.savedPath, folder / "a (2).zip");
  // Placing a named source uses it up: its old path is gone afterwards.
  EXPECT_FALSE(std::filesystem::exists(root() / "staged.part"));

  auto temporary = kuv::extension::TemporaryFile::create(destination.folder.get());
  ASSERT_TRUE(temporary);
  ASSERT_EQ(::write(temporary->fd(), "unnamed source", 14), 14);
  // The same destination is used again and still asks for "a.zip". That and "a (2).zip" are now
  // taken, so the result is number 3.
  const auto second = kuv::extension::placeFile(temporary->source(), destination);
  ASSERT_TRUE(second.savedPath) << second.error;
  EXPECT_EQ(*second.savedPath, folder / "a (3).zip");

  EXPECT_EQ(readFile(folder / "a.zip"), "appeared meanwhile");
  EXPECT_EQ(readFile(folder / "a (2).zip"), "named source");
  EXPECT_EQ(readFile(folder / "a (3).zip"), "unnamed source");
  // Released before counting, so the count shows that dropping the temporary neither removes the
  // placed file nor leaves an extra entry.
  temporary.reset();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                          std::filesystem::directory_iterator()),
            3);
}

TEST(ServerSuggestedName, ContentDisposition) {
  struct Case {
    std::string header;
    std::optional<std::string> name;
  };
  // The extended filename* form wins over plain filename, and its bytes are decoded by the charset
  // it names: %E4 is "ä" in iso-8859-1. A lone %FF is not valid UTF-8, so that row falls back to
  // the plain name. An empty name counts as none.
  const std::vector<Case> cases = {
      {"attachment; filename=\"cat.png\"", "cat.png"},
      {"attachment; filename=cat.png", "cat.png"},
      {"inline; filename=\"a \\\"b\\\".png\"", "a \"b\".png"},
      {"attachment; filename*=UTF-8''%E6%97%A5%20x.png", "日 x.png"},
      {"attachment; filename=\"plain.png\"; filename*=UTF-8''fancy%C3%A9.png", "fancyé.png"},
      {"attachment; filename*=iso-8859-1'de'%E4.png", "ä.png"},
      {"attachment; FILENAME=\"upper.png\"", "upper.png"},
      {"attachment; filename*=UTF-8''%FF.png; filename=fallback.png", "fallback.png"},
      {"attachment", std::nullopt},
      {"attachment; filename=\"\"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kuv::extension::contentDispositionFilename(c.header), c.name) << c.header;
  }
}

TEST(ServerSuggestedName, LastPathComponent) {
  struct Case {
    std::string url;
    std::string name;
  };
  // Query and fragment are cut off, a trailing slash is ignored and the host is never taken as a
  // name. Percent escapes are decoded after splitting, so "a%2Fb.png" returns a name containing a
  // slash: the result is not yet a safe file name. Escapes that do not form UTF-8 stay as written.
  const std::vector<Case> cases = {
      {"http://h/a/b/cat%20photo.png?size=2#x", "cat photo.png"},
      {"https://h/dir/", "dir"},
      {"https://h/", ""},
      {"https://h", ""},
      {"http://h/%E6%97%A5.png", "日.png"},
      {"http://h/%FF.png", "%FF.png"},
      {"http://h/a%2Fb.png", "a/b.png"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kuv::extension::lastPathComponent(c.url), c.name) << c.url;
  }
}

}  // namespace
