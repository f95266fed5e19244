// Frames as a browser writes them to kuv-native-host's standard input,
// through the frame reader and the message and prepared-job decoders.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "native-host/host_envelope.hpp"
#include "native-host/prepared_job.hpp"
#include "platform/native_messaging.hpp"

namespace {

using kuv::fuzz::check;

// The frames in a stream, worked out without the reader: a 4-byte
// little-endian length, then that many bytes; the stream ends at a length of
// 0 or above the limit, or where the bytes run out.
std::vector<std::string_view> framesOf(std::string_view stream) {
  std::vector<std::string_view> frames;
  while (stream.size() >= 4) {
    std::uint32_t length = 0;
    for (int i = 3; i >= 0; --i) {
      length = (length << 8U) | static_cast<unsigned char>(stream[static_cast<std::size_t>(i)]);
    }
    if (length == 0 || length > kuv::platform::kMaxInboundMessageBytes ||
        stream.size() - 4 < length) {
      break;
    }
    frames.push_back(stream.substr(4, length));
    stream.remove_prefix(4 + length);
  }
  return frames;
}

std::vector<std::string> readAll(kuv::platform::NativeMessageReader& reader) {
  std::vector<std::string> bodies;
  while (auto body = reader.readNativeMessage()) {
    bodies.push_back(std::move(*body));
  }
  return bodies;
}

void checkSameFrames(const std::vector<std::string>& read,
                     const std::vector<std::string_view>& expected) {
  check(read.size() == expected.size(), "the reader hands out every whole frame and no more");
  for (std::size_t i = 0; i < read.size(); ++i) {
    check(read[i] == expected[i], "each body is the frame's bytes");
  }
}

// What a decoded job encodes to must decode again to the same job.
void checkJobRoundTrip(const kuv::host::PreparedJobEnvelope& job) {
  const auto text = kuv::host::encodePreparedJob(job);
  check(text.has_value(), "a decoded job encodes");
  const auto again = kuv::host::decodePreparedJob(nlohmann::json::parse(*text, nullptr, false));
  check(again.has_value(), "an encoded job decodes");
  check(kuv::host::preparedJobJson(*again) == kuv::host::preparedJobJson(job),
        "an encoded job decodes to the same job");
}

void checkText(const nlohmann::json& parsed, const char* key,
               const std::optional<std::string>& decoded) {
  const auto found = parsed.find(key);
  if (found == parsed.end() || found->is_null()) {
    check(!decoded, "an absent or null member decodes as absent");
  } else {
    check(decoded && found->is_string() && *decoded == found->get<std::string>(),
          "a text member decodes as a JSON parser reads it");
  }
}

void checkBoolean(const nlohmann::json& parsed, const char* key,
                  const std::optional<bool>& decoded) {
  const auto found = parsed.find(key);
  if (found == parsed.end() || found->is_null()) {
    check(!decoded, "an absent or null member decodes as absent");
  } else {
    check(decoded && found->is_boolean() && *decoded == found->get<bool>(),
          "a boolean member decodes as a JSON parser reads it");
  }
}

// A message the host accepts is a JSON object, and every member it took
// reads the same as through a general JSON parser.
void checkEnvelope(std::string_view body) {
  const auto envelope = kuv::host::decodeHostEnvelope(body);
  if (!envelope) {
    return;
  }
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  check(parsed.is_object(), "an accepted message is a JSON object");
  checkText(parsed, "type", envelope->type);
  checkText(parsed, "action", envelope->action);
  checkText(parsed, "extensionVersion", envelope->extensionVersion);
  checkText(parsed, "protocolVersion", envelope->protocolVersion);
  checkText(parsed, "path", envelope->path);
  checkText(parsed, "method", envelope->method);
  checkText(parsed, "bodyJSON", envelope->bodyJSON);
  checkText(parsed, "requestId", envelope->requestId);
  checkBoolean(parsed, "allowLaunch", envelope->allowLaunch);
  checkBoolean(parsed, "forceInternal", envelope->forceInternal);
  const auto job = parsed.find("job");
  check((job != parsed.end() && !job->is_null()) == envelope->job.has_value(),
        "a job is decoded when one is present");
  if (envelope->job) {
    const auto direct = kuv::host::decodePreparedJob(*job);
    check(
        direct && kuv::host::preparedJobJson(*direct) == kuv::host::preparedJobJson(*envelope->job),
        "the envelope's job is the job decoded on its own");
    checkJobRoundTrip(*envelope->job);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) {
    return 0;
  }
  // The first byte says how much of the stream an earlier reader already
  // took in; the rest is the stream.
  const std::string_view stream = input.substr(1);
  const std::size_t handedOver = static_cast<unsigned char>(input[0]) % (stream.size() + 1);
  const auto expected = framesOf(stream);

  const auto whole = kuv::fuzz::memoryFile(stream);
  kuv::platform::NativeMessageReader reader(whole.get());
  const auto bodies = readAll(reader);
  checkSameFrames(bodies, expected);

  const auto tail = kuv::fuzz::memoryFile(stream.substr(handedOver));
  kuv::platform::NativeMessageReader continued(tail.get(),
                                               std::string(stream.substr(0, handedOver)));
  checkSameFrames(readAll(continued), expected);

  for (const auto& body : bodies) {
    checkEnvelope(body);
  }
  return 0;
}
