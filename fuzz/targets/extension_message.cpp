// The two ways the extension's hosts read a message body (the small-message
// parser of kuv-extension-host and the fast one of kuv-extension-host-net)
// must agree on every body, since either program may receive any message.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "platform/native_messaging.hpp"
#include "safari-extension/message_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const auto small = kuv::extension::parseSmallMessage(body);
  kuv::extension::MessageRecordParser parser;
  const auto fast = parser.parse(body);
  kuv::fuzz::check(small.has_value() == fast.has_value(), "both parsers accept the same bodies");
  if (small) {
    kuv::fuzz::check(*small == *fast, "both parsers read the same value");
    // A message's members that an action reads are all there, as a general
    // parser reads them, with lists and maps inside them kept empty; no
    // other member is kept.
    const auto general = kuv::platform::jsonValue(body);
    kuv::fuzz::check(general && general->is_object(), "a message is a JSON object");
    std::size_t read = 0;
    for (const auto& [key, value] : general->items()) {
      if (!kuv::extension::isMessageKey(key)) {
        kuv::fuzz::check(!small->contains(key), "a member no action reads is not kept");
        continue;
      }
      ++read;
      const auto& kept = small->at(key);
      kuv::fuzz::check(
          value.is_structured() ? kept.type() == value.type() && kept.empty() : kept == value,
          "a member keeps its value, a list or map its kind");
    }
    kuv::fuzz::check(small->size() == read, "a message keeps the members actions read");
  } else {
    const auto general = kuv::platform::jsonValue(body);
    kuv::fuzz::check(!general || !general->is_object(), "every JSON object is a message");
  }
  // The reader leaves room after a body; the fast parser then reads it in place.
  std::string roomy;
  roomy.reserve(size + 64);
  roomy.assign(body);
  const auto inPlace = parser.parse(roomy);
  kuv::fuzz::check(inPlace.has_value() == fast.has_value() && (!fast || *inPlace == *fast),
                   "a body reads the same with room after it");
  return 0;
}
