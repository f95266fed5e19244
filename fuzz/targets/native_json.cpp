// Bytes as JSON: the platform's jsonValue and jsonObject, and the host's
// one-pass object scanner, each against a general JSON parser.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "native-host/json_scan.hpp"
#include "platform/native_messaging.hpp"

namespace {

using kuv::fuzz::check;
using nlohmann::json;

// Counts nested lists and maps: a plain value is 0, [] is 1 and [[1]] is 2. For a map the loop
// visits the member values.
std::size_t depthOf(const json& value) {
  std::size_t deepest = 0;
  if (value.is_structured()) {
    for (const auto& element : value) {
      const std::size_t depth = depthOf(element);
      deepest = depth > deepest ? depth : deepest;
    }
    return deepest + 1;
  }
  return 0;
}

void checkPlatformParsing(std::string_view input, const json& parsed) {
  const auto value = kuv::platform::jsonValue(input);
  // This call has no way to report failure other than an empty object, which is why the refused
  // cases below test for emptiness.
  const json object = kuv::platform::jsonObject(input);
  check(object.is_object(), "jsonObject always gives an object");
  if (parsed.is_discarded()) {
    check(!value.has_value(), "text a JSON parser refuses is no value");
    check(object.empty(), "text that is no JSON gives an empty object");
    return;
  }
  // A depth equal to the limit is still accepted; one level more is refused.
  const bool tooDeep = depthOf(parsed) > kuv::platform::kMaxJsonNesting;
  check(value.has_value() == !tooDeep, "JSON is a value unless nested too deeply");
  if (value) {
    check(*value == parsed, "the value is what a JSON parser reads");
  }
  // An object that is too deep is treated like a text that is no object: the result is empty, not
  // a part of it.
  if (parsed.is_object() && !tooDeep) {
    check(object == parsed, "an object is kept whole");
  } else {
    check(object.empty(), "anything but an object gives an empty object");
  }
}

void checkScanner(std::string_view input, const json& parsed) {
  const auto members = kuv::host::scanJsonObject(input);
  // Depth plays no part here: unlike jsonValue, the scanner must accept an object however deeply
  // it is nested.
  check(members.has_value() == parsed.is_object(),
        "the scanner accepts exactly the texts that parse as one JSON object");
  if (!members) {
    return;
  }
  // A key may occur more than once in a text, and the parser keeps only its last value. For
  // {"a":1,"a":2} the set holds one key, matching the parsed size of 1, though the scanner may
  // list two members.
  std::set<std::string> keys;
  for (std::size_t i = 0; i < members->size(); ++i) {
    const auto& member = (*members)[i];
    keys.insert(member.key);
    const json value = json::parse(member.value, nullptr, false);
    check(!value.is_discarded(), "a member's text is one JSON value");
    // Only the last occurrence can be compared with the parsed object; an earlier one is still
    // checked to be valid JSON.
    bool last = true;
    for (std::size_t later = i + 1; later < members->size(); ++later) {
      last = last && (*members)[later].key != member.key;
    }
    if (last) {
      // The contains test must come first, since indexing a const object with an absent key is
      // undefined.
      check(parsed.contains(member.key) && parsed[member.key] == value,
            "the last member of a key holds the value a JSON parser reads");
    }
    // member.value is the raw JSON text, quotes and escapes included, so a string has to be
    // unescaped before it is compared.
    const auto text = kuv::host::jsonStringValue(member.value);
    check(text.has_value() == value.is_string(), "only string members unescape");
    if (text) {
      check(*text == value.get<std::string>(), "a string unescapes as a JSON parser reads it");
    }
  }
  check(keys.size() == parsed.size(), "the scanner lists every key");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The general parser stops at a NUL byte as if the input ended there; JSON
  // never holds a raw NUL, so such input counts as refused.
  const json parsed = input.find('\0') == std::string_view::npos
                          ? json::parse(input, nullptr, false)
                          : json(json::value_t::discarded);
  // Both checks share this one reference result, so they judge the input by the same reading.
  checkPlatformParsing(input, parsed);
  checkScanner(input, parsed);
  return 0;
}
