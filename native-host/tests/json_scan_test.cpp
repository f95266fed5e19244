/*
 * Runs one table of texts through both scanJsonObject and nlohmann's strict parser and requires
 * the same verdict from each. For accepted texts it also rebuilds an object from the scanned
 * members and compares it with the full parse. The later tests cover what that comparison can't
 * show: member order, repeated keys, bytes after a NUL, very deep nesting and the decoding of
 * single string literals.
 */
#include "native-host/json_scan.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// The scanner must accept exactly the objects that a full strict parse accepts.
// Each text is checked against nlohmann's parser in the same test, so the
// expectations do not rest on hand-written answers alone.
const std::vector<std::pair<std::string, bool>>& corpus() {
  // Built on the first call and kept for the whole run, so the returned reference stays valid. The
  // number rows follow the range of a double: 1e999 and 400 nines overflow and are refused, 1e-999
  // underflows and is accepted, and 18446744073709551616, one above the largest 64-bit integer,
  // still fits as a double.
  static const std::vector<std::pair<std::string, bool>> texts = {
      {"{}", true},
      {" \t\r\n{ } \n", true},
      {"\xef\xbb\xbf{}", true},
      {"{}\xef\xbb\xbf", false},
      {"", false},
      {"   ", false},
      {"[]", false},
      {"\"text\"", false},
      {"1", false},
      {"null", false},
      {"{", false},
      {"{}}", false},
      {"{} {}", false},
      {"{\"a\"}", false},
      {"{\"a\":}", false},
      {"{\"a\":1,}", false},
      {"{,\"a\":1}", false},
      {"{\"a\":1 \"b\":2}", false},
      {"{'a':1}", false},
      {"{a:1}", false},
      {"{\"a\":[1,2,[3,{\"b\":[]}],{}]}", true},
      {"{\"a\":[1,]}", false},
      {"{\"a\":[,1]}", false},
      {"{\"a\":[1 2]}", false},
      {"{\"a\":{\"b\":1,\"c\":{}},\"d\":[{}]}", true},
      {"{\"a\":{\"b\" 1}}", false},
      {"{\"a\":{\"b\":1,}}", false},
      {"{\"a\":[1}", false},
      {"{\"a\":{]}", false},
      {"{\"a\":true,\"b\":false,\"c\":null}", true},
      {"{\"a\":tru}", false},
      {"{\"a\":True}", false},
      {"{\"a\":nul}", false},
      {"{\"a\":0,\"b\":-0,\"c\":-12.5e+3,\"d\":1E-2,\"e\":0.0}", true},
      {"{\"a\":01}", false},
      {"{\"a\":1.}", false},
      {"{\"a\":.5}", false},
      {"{\"a\":-}", false},
      {"{\"a\":+1}", false},
      {"{\"a\":1e}", false},
      {"{\"a\":1e+}", false},
      {"{\"a\":0x10}", false},
      {"{\"a\":NaN}", false},
      {"{\"a\":1e999}", false},
      {"{\"a\":-1e999}", false},
      {"{\"a\":1e-999}", true},
      {"{\"a\":18446744073709551616}", true},
      {"{\"a\":" + std::string(400, '9') + "}", false},
      {"{\"a\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\u0000\"}", true},
      {"{\"a\":\"\\x\"}", false},
      {"{\"a\":\"\\u12\"}", false},
      {"{\"a\":\"\\u12G4\"}", false},
      {"{\"a\":\"\\ud83d\\ude00\"}", true},
      {"{\"a\":\"\\ud83d\"}", false},
      {"{\"a\":\"\\ud83dx\"}", false},
      {"{\"a\":\"\\ude00\"}", false},
      {"{\"a\":\"\\ud83d\\u0041\"}", false},
      {"{\"a\":\"tab\there\"}", false},
      {"{\"a\":\"line\nend\"}", false},
      {"{\"a\":\"\x7f\"}", true},
      {"{\"a\":\"\xc3\xa9\xe6\xbc\xa2\xf0\x9f\x98\x80\"}", true},
      {"{\"a\":\"\xc0\xaf\"}", false},
      {"{\"a\":\"\xc3\"}", false},
      {"{\"a\":\"\xe0\x80\xaf\"}", false},
      {"{\"a\":\"\xed\xa0\x80\"}", false},
      {"{\"a\":\"\xf4\x90\x80\x80\"}", false},
      {"{\"a\":\"\xf5\x80\x80\x80\"}", false},
      {"{\"a\":\"\xff\"}", false},
      {"{\"\xff\":1}", false},
      {"{\"a\":\"unterminated}", false},
      {"{\"k\\u0065y\":1,\"k\\u0065y\":2}", true},
  };
  return texts;
}

TEST(ScanJsonObject, AcceptsExactlyWhatAStrictParserAccepts) {
  for (const auto& [text, valid] : corpus()) {
    SCOPED_TRACE(text);
    // json::accept runs first because json::parse throws on invalid text. It also accepts "[]" and
    // "1", so is_object narrows the verdict to objects.
    const bool parserAccepts = json::accept(text) && json::parse(text).is_object();
    // A wrong table entry ends the test here, before the scanner is judged by it.
    ASSERT_EQ(parserAccepts, valid) << "corpus expectation disagrees with the parser";
    const auto members = kuv::host::scanJsonObject(text);
    EXPECT_EQ(members.has_value(), valid);
    // Refused texts stop here; the json::parse below would throw on them.
    if (!members) {
      continue;
    }
    // Every member, parsed from its text, is what the full parse holds.
    const json whole = json::parse(text);
    // Starts as an empty object, not null, so that "{}" with no members still compares equal.
    json rebuilt = json::object();
    for (const auto& member : *members) {
      // Assignment lets a later duplicate replace an earlier one, as the full parse does. The last
      // table entry gives {"key":2} on both sides, which also needs member.key to be unescaped.
      rebuilt[member.key] = json::parse(member.value);
    }
    EXPECT_EQ(rebuilt, whole);
  }
}

TEST(ScanJsonObject, ListsMembersInOrderWithDuplicates) {
  // Values are the source text without the white space around them, while spacing inside is kept:
  // the array still has the blank after "1,". The second "b" is listed as its own member instead
  // of replacing the first.
  const auto members = kuv::host::scanJsonObject(R"({ "b" : [1, {"x":2}] , "a":"t","b":null })");
  ASSERT_TRUE(members.has_value());
  ASSERT_EQ(members->size(), 3U);
  EXPECT_EQ((*members)[0].key, "b");
  EXPECT_EQ((*members)[0].value, R"([1, {"x":2}])");
  EXPECT_EQ((*members)[1].key, "a");
  EXPECT_EQ((*members)[1].value, R"("t")");
  EXPECT_EQ((*members)[2].key, "b");
  EXPECT_EQ((*members)[2].value, "null");
}

// nlohmann's parser stops at a NUL byte and ignores what follows; a strict
// reader does not, and neither does the scanner.
TEST(ScanJsonObject, RefusesBytesAfterTheObjectEvenAfterANul) {
  // The explicit length is needed because the constructor would otherwise stop at the NUL: 7
  // characters of object plus the NUL make 8, and "{}" makes 10.
  EXPECT_FALSE(kuv::host::scanJsonObject(std::string("{\"a\":1}\0", 8)).has_value());
  EXPECT_FALSE(kuv::host::scanJsonObject(std::string("{\"a\":1}\0{}", 10)).has_value());
}

// Nesting as deep as a 4 MiB message allows, without recursion.
TEST(ScanJsonObject, HandlesDeepNesting) {
  // Two million brackets each way plus the 6 characters around them give 4,000,006 bytes, just
  // under 4 MiB (4,194,304).
  const std::size_t depth = 2'000'000;
  const std::string deep = "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  EXPECT_TRUE(kuv::host::scanJsonObject(deep).has_value());
  // Here the closing brace arrives while two million arrays are still open.
  const std::string unbalanced = "{\"a\":" + std::string(depth, '[') + "}";
  EXPECT_FALSE(kuv::host::scanJsonObject(unbalanced).has_value());
}

TEST(JsonStringValue, UnescapesLiterals) {
  EXPECT_EQ(kuv::host::jsonStringValue(R"("plain")"), std::optional<std::string>("plain"));
  // The two surrogates join into one code point: 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, written
  // as four UTF-8 bytes.
  EXPECT_EQ(kuv::host::jsonStringValue(R"("a\"b\u00e9\ud83d\ude00")"),
            std::optional<std::string>("a\"b\xc3\xa9\xf0\x9f\x98\x80"));
  // Valid JSON that isn't a string gives no value, not its text.
  EXPECT_EQ(kuv::host::jsonStringValue("5"), std::nullopt);
  EXPECT_EQ(kuv::host::jsonStringValue("true"), std::nullopt);
}

}  // namespace
