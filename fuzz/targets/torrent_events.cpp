// kuv-torrent's event lines: whatever an event holds, its line is one
// compact JSON object that a JSON parser reads back to the same values.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "platform/utf8.hpp"
#include "torrent-helper/event_encoding.hpp"

namespace {

using kuv::fuzz::check;
using nlohmann::ordered_json;

// The text as it must read back: every byte that starts no well-formed
// character stands for U+FFFD.
std::string readBack(std::string_view text) {
  // Each bad byte gets its own replacement: the first two bytes of a three-byte character, cut off
  // there, give two U+FFFD and not one.
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto character = kuv::platform::utf8CharacterAt(text, i);
    if (character) {
      out.append(text.substr(i, character->length));
      i += character->length;
    } else {
      out += "\xEF\xBF\xBD";
      // Moving on by a single byte keeps a good character that follows a bad byte: "\xFF" before
      // "a" reads back as U+FFFD and "a".
      ++i;
    }
  }
  return out;
}

ordered_json parsedLine(const std::string& line) {
  // The first line feed must also be the last byte, which rules out a second one anywhere in the
  // line.
  check(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1,
        "an event is one line");
  // Looked for in the raw line, because parsing turns escapes back into these characters and the
  // difference would be lost. The last two are U+2028 and U+2029.
  for (const std::string_view raw : {"<", ">", "&", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    check(line.find(raw) == std::string::npos, "the line carries no HTML-unsafe character");
  }
  // The ordered type keeps the members in the order of the line, which checkKeyOrder relies on;
  // the plain json type would sort them. The final line feed is whitespace to the parser.
  auto parsed = ordered_json::parse(line, nullptr, false);
  check(parsed.is_object(), "an event line is a JSON object");
  return parsed;
}

// An empty text is normally left out of the line; with always set it must be there as an empty
// string.
void checkText(const ordered_json& parsed, const char* key, const std::string& value,
               bool always = false) {
  const auto found = parsed.find(key);
  if (value.empty() && !always) {
    check(found == parsed.end(), "an empty text stays off the line");
    return;
  }
  // Compared with readBack and not with the value itself, since malformed bytes cannot appear in
  // JSON and come back as U+FFFD.
  check(found != parsed.end() && found->is_string() && found->get<std::string>() == readBack(value),
        "a text reads back as written");
}

// An absent member stands for 0. A value written in floating-point form would fail, even if it
// were numerically equal.
void checkInteger(const ordered_json& parsed, const char* key, std::int64_t value) {
  const auto found = parsed.find(key);
  if (value == 0) {
    check(found == parsed.end(), "a zero stays off the line");
    return;
  }
  check(found != parsed.end() && found->is_number_integer() && found->get<std::int64_t>() == value,
        "an integer reads back as written");
}

void checkDouble(const ordered_json& parsed, const char* key, double value) {
  const auto found = parsed.find(key);
  // Negative zero equals 0 and is left out too. NaN does not, so it goes on to the test below.
  if (value == 0) {
    check(found == parsed.end(), "a zero stays off the line");
    return;
  }
  // JSON has no form for NaN or the infinities, so these must appear on the line as 0, although an
  // ordinary zero is left out.
  const double expected = std::isfinite(value) ? value : 0;
  // The comparison is exact, so the line needs enough digits to give back the very same double.
  check(found != parsed.end() && found->is_number() && found->get<double>() == expected,
        "a number reads back to the same double");
}

// Walks both lists forward once. Names missing from the line are skipped, so "type" then "name"
// passes although "stage" lies between them; an unknown key or one out of order runs to the end of
// the list and fails.
void checkKeyOrder(const ordered_json& parsed, const std::vector<std::string_view>& order) {
  std::size_t next = 0;
  for (const auto& item : parsed.items()) {
    while (next < order.size() && order[next] != item.key()) {
      ++next;
    }
    check(next < order.size(), "keys come in the fixed order, each once");
    ++next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kuv::fuzz::ByteReader bytes(std::string_view(reinterpret_cast<const char*>(data), size));
  // Fields take their values from the input in this order, so moving one changes the event that a
  // given input builds.
  kuv::torrent::Event event;
  event.type = bytes.text();
  event.stage = bytes.text();
  event.name = bytes.text();
  event.downloaded = bytes.value<std::int64_t>();
  event.total = bytes.value<std::int64_t>();
  event.speed = bytes.value<double>();
  event.uploadSpeed = bytes.value<double>();
  event.downloadedTotal = bytes.value<std::int64_t>();
  event.uploadedTotal = bytes.value<std::int64_t>();
  event.peers = bytes.value<std::int64_t>();
  event.seeds = bytes.value<std::int64_t>();
  event.output = bytes.text();
  event.error = bytes.text();

  const auto parsed = parsedLine(kuv::torrent::encodeEvent(event));
  // The list must name every key an event can write: one that is missing here fails as soon as it
  // appears on a line.
  checkKeyOrder(parsed, {"type", "stage", "name", "downloaded", "total", "speed", "uploadSpeed",
                         "downloadedTotal", "uploadedTotal", "peers", "seeds", "output", "error"});
  // The type is the one member that must be present even when empty.
  checkText(parsed, "type", event.type, true);
  checkText(parsed, "stage", event.stage);
  checkText(parsed, "name", event.name);
  checkInteger(parsed, "downloaded", event.downloaded);
  checkInteger(parsed, "total", event.total);
  checkDouble(parsed, "speed", event.speed);
  checkDouble(parsed, "uploadSpeed", event.uploadSpeed);
  checkInteger(parsed, "downloadedTotal", event.downloadedTotal);
  checkInteger(parsed, "uploadedTotal", event.uploadedTotal);
  checkInteger(parsed, "peers", event.peers);
  checkInteger(parsed, "seeds", event.seeds);
  checkText(parsed, "output", event.output);
  checkText(parsed, "error", event.error);

  kuv::torrent::CapabilityEvent capabilities;
  capabilities.type = bytes.text();
  capabilities.protocol = bytes.value<std::int64_t>();
  // The lowest three bits each set one switch: 5 turns on rateLimits and seedOnly and leaves
  // trafficTotals off.
  const std::uint8_t switches = bytes.byte();
  capabilities.rateLimits = (switches & 1U) != 0;
  capabilities.trafficTotals = (switches & 2U) != 0;
  capabilities.seedOnly = (switches & 4U) != 0;
  const auto line = parsedLine(kuv::torrent::encodeEvent(capabilities));
  // Here empty, zero and false values stay on the line, unlike in an event. The count of five is
  // needed because an absent switch would fall back to false and pass as one that is off.
  check(line.size() == 5 && line.value("type", std::string("-")) == readBack(capabilities.type) &&
            line.value("protocol", std::int64_t{-1}) == capabilities.protocol &&
            line.value("rateLimits", false) == capabilities.rateLimits &&
            line.value("trafficTotals", false) == capabilities.trafficTotals &&
            line.value("seedOnly", false) == capabilities.seedOnly,
        "the capabilities line reads back with all five fields");
  return 0;
}
