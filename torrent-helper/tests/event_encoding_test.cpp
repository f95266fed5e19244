/*
 * Checks the JSON lines the helper reports with, from the smallest part up: numbers, strings,
 * whole events, and last the writer that puts a line on a descriptor. The expected texts are
 * compared byte for byte, so key order, escapes and number format are all fixed here. A change to
 * the encoding that is still valid JSON fails these tests too.
 */
#include "torrent-helper/event_encoding.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <vector>

namespace kuv::torrent {
namespace {

// Numbers use the shortest digits that read back as the same double. Plain notation holds from
// 1e-6 up to below 1e21, so 1e20 is written out in full and 1e21 becomes 1e+21. Exponents carry a
// plus sign when positive and no padding zero. The last two rows are the largest finite and the
// smallest positive double.
TEST(EventEncoding, Doubles) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0"},
      {32768.0, "32768"},
      {0.1, "0.1"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456.789, "123456.789"},
      {-2.5, "-2.5"},
      {1.0 / 3.0, "0.3333333333333333"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(encodeDouble(value), text) << text;
}

// A genuine U+FFFD in the input passes through as its own bytes, while a broken byte becomes the
// six-character escape, so the two stay distinguishable in the output. The byte 0x7f is not
// escaped. One string is built with an explicit length because it begins with a NUL.
TEST(EventEncoding, Strings) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "\"plain\""},
      {"<a>&b", "\"\\u003ca\\u003e\\u0026b\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\u2028\u2029", "\"\\u2028\\u2029\""},
      {"caf\u00e9 \U0001F600 \uFFFD", "\"caf\u00e9 \U0001F600 \uFFFD\""},
      // Each byte of a broken sequence becomes one replacement character.
      {"a\xff"
       "b",
       "\"a\\ufffdb\""},
      {"\xe2\x82", "\"\\ufffd\\ufffd\""},
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},             // overlong
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // surrogate
  };
  for (const auto& [text, json] : cases) EXPECT_EQ(encodeString(text), json) << json;
}

TEST(EventEncoding, EventLines) {
  Event stage;
  stage.type = "stage";
  stage.stage = "Searching DHT, PEX, and trackers";

  // Fields left at their defaults are missing from the expected line: a progress event with
  // nothing downloaded yet has no "downloaded" key at all, so a reader must take absence as zero.
  Event firstProgress;
  firstProgress.type = "progress";
  firstProgress.stage = "Downloading torrent";
  firstProgress.name = "a<b>&c";
  firstProgress.total = 1048576;

  Event full;
  full.type = "progress";
  full.stage = "s";
  full.name = "n";
  // Above the 32-bit range, so a narrower counter would show.
  full.downloaded = 5000000000;
  full.total = 6000000000;
  full.speed = 32768;
  full.uploadSpeed = 1e-7;
  full.downloadedTotal = 7;
  full.uploadedTotal = 8;
  full.peers = 3;
  full.seeds = 1;
  full.output = "/d/n";
  full.error = "e";

  Event error;
  error.type = "error";
  error.error = "download .torrent metadata: HTTP 404";

  const std::vector<std::pair<Event, std::string>> cases = {
      {Event{}, "{\"type\":\"\"}\n"},
      {stage, "{\"type\":\"stage\",\"stage\":\"Searching DHT, PEX, and trackers\"}\n"},
      {firstProgress,
       "{\"type\":\"progress\",\"stage\":\"Downloading torrent\",\"name\":\"a\\u003cb\\u003e"
       "\\u0026c\",\"total\":1048576}\n"},
      {full,
       "{\"type\":\"progress\",\"stage\":\"s\",\"name\":\"n\",\"downloaded\":5000000000,"
       "\"total\":6000000000,\"speed\":32768,\"uploadSpeed\":1e-7,\"downloadedTotal\":7,"
       "\"uploadedTotal\":8,\"peers\":3,\"seeds\":1,\"output\":\"/d/n\",\"error\":\"e\"}\n"},
      {error, "{\"type\":\"error\",\"error\":\"download .torrent metadata: HTTP 404\"}\n"},
  };
  for (const auto& [event, line] : cases) EXPECT_EQ(encodeEvent(event), line);

  EXPECT_EQ(encodeEvent(CapabilityEvent{}),
            "{\"type\":\"capabilities\",\"protocol\":2,\"rateLimits\":true,"
            "\"trafficTotals\":true,\"seedOnly\":true}\n");
}

// The first half proves that a good write arrives complete, the second that a bad one is
// remembered.
TEST(EventEncoding, WriterGoesSilentAfterAFailedWrite) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Event event;
  event.type = "stage";
  {
    EventWriter writer(fds[1]);
    writer.write(event);
    EXPECT_FALSE(writer.failed());
    std::string line(64, '\0');
    // Sixteen characters of JSON and the newline make 17 bytes; the larger buffer would reveal
    // anything written beyond them.
    ASSERT_EQ(read(fds[0], line.data(), line.size()), 17);
    EXPECT_EQ(line.substr(0, 17), "{\"type\":\"stage\"}\n");
  }
  // A descriptor that refuses writes: the first failure silences the writer.
  const int readOnly = open("/dev/null", O_RDONLY);
  ASSERT_GE(readOnly, 0);
  EventWriter broken(readOnly);
  broken.write(event);
  EXPECT_TRUE(broken.failed());
  close(readOnly);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace kuv::torrent
