#include "platform/base64.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "support/test_data.hpp"

namespace kuv::platform {
namespace {

struct Case {
  std::string_view text;
  std::optional<std::string_view> bytes;  // nothing: undecodable
};

TEST(Base64, StrictDecodingTable) {
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"", ""},
      {"TWFu", "Man"},
      {"TWE=", "Ma"},
      {"TQ==", "M"},
      {"AAAA", "\0\0\0"sv},
      {"////", "\xff\xff\xff"},
      {"+++/", "\xfb\xef\xbf"},
      // Padding: only at the end, one or two, and never alone.
      {"TQ", std::nullopt},
      {"TQ=", std::nullopt},
      {"TQ===", std::nullopt},
      {"T===", std::nullopt},
      {"====", std::nullopt},
      {"TQ==TWFu", std::nullopt},
      {"TW=u", std::nullopt},
      {"=QQQ", std::nullopt},
      // Lengths that are no multiple of four.
      {"T", std::nullopt},
      {"TWF", std::nullopt},
      {"TWFuT", std::nullopt},
      // White space and line breaks anywhere.
      {"TWFu ", std::nullopt},
      {" TWFu", std::nullopt},
      {"TW Fu", std::nullopt},
      {"TWFu\nTWFu", std::nullopt},
      {"TWFu\r\n", std::nullopt},
      {"TWF\tu", std::nullopt},
      // The URL-safe alphabet and other characters.
      {"-_-_", std::nullopt},
      {"TW-u", std::nullopt},
      {"TW_u", std::nullopt},
      {"TW.u", std::nullopt},
      {"TW\0u"sv, std::nullopt},
      {"TW\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "text \"" << c.text << "\"");
    const auto decoded = decodeBase64(c.text);
    if (c.bytes) {
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(*decoded, *c.bytes);
    } else {
      EXPECT_FALSE(decoded.has_value());
    }
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::string all;
  for (int b = 0; b < 256; ++b) {
    all += static_cast<char>(b);
  }
  // Every value at each of the three positions in a group, and every tail.
  for (std::size_t skip = 0; skip < 3; ++skip) {
    const std::string bytes = all.substr(skip) + all.substr(0, skip);
    for (std::size_t n = bytes.size() - 3; n <= bytes.size(); ++n) {
      const std::string part = bytes.substr(0, n);
      EXPECT_EQ(decodeBase64(kuv::test::base64Encode(part)), std::optional<std::string>(part)) << n;
    }
  }
}

// Long texts go through the vector path in blocks of 32 characters; every
// length around the block and group boundaries must give the same bytes.
TEST(Base64, LongTextsOfEveryLengthRoundTrip) {
  std::mt19937_64 random(42);
  for (std::size_t n = 0; n <= 400; ++n) {
    const std::string bytes = kuv::test::randomBytes(n, random);
    EXPECT_EQ(decodeBase64(kuv::test::base64Encode(bytes)), std::optional<std::string>(bytes)) << n;
  }
  const std::string large = kuv::test::randomBytes(3 * 1024 * 1024 + 1, random);
  EXPECT_EQ(decodeBase64(kuv::test::base64Encode(large)), std::optional<std::string>(large));
}

// A bad character anywhere, in a vector block or in the tail, spoils the
// whole text.
TEST(Base64, BadCharacterAtAnyPositionIsRefused) {
  std::mt19937_64 random(7);
  const std::string text = kuv::test::base64Encode(kuv::test::randomBytes(300, random));
  for (const char bad : {' ', '\n', '=', '-', '_', '.', '\0', '\x80', '\xff'}) {
    for (std::size_t at = 0; at < text.size(); ++at) {
      std::string spoiled = text;
      spoiled[at] = bad;
      if (bad == '=' && at + 2 >= text.size()) {
        continue;  // may be valid padding
      }
      EXPECT_FALSE(decodeBase64(spoiled).has_value())
          << "character " << static_cast<int>(static_cast<unsigned char>(bad)) << " at " << at;
    }
  }
}

}  // namespace
}  // namespace kuv::platform
