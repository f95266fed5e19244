#include "safari-extension/message_record.hpp"

#include <simdjson.h>

#include <string_view>

#include "platform/json_value.hpp"

namespace kuv::extension {
namespace {

// Deeper messages are refused, as by the small-message parser; this also
// bounds the recursion below.
constexpr std::size_t kMaxDepth = platform::kMaxJsonNesting;

// `depth` 0 is the message itself, 1 its members' values.
nlohmann::json converted(simdjson::dom::element element, int depth) {
  switch (element.type()) {
    case simdjson::dom::element_type::OBJECT: {
      nlohmann::json object = nlohmann::json::object();
      if (depth > 0) {
        return object;
      }
      for (const auto field : simdjson::dom::object(element)) {
        if (!isMessageKey(field.key)) {
          continue;
        }
        // A repeated key keeps its last value, as JSON readers commonly do.
        object[std::string(field.key)] = converted(field.value, depth + 1);
      }
      return object;
    }
    case simdjson::dom::element_type::ARRAY:
      return nlohmann::json::array();
    case simdjson::dom::element_type::STRING:
      return std::string(std::string_view(element));
    case simdjson::dom::element_type::INT64:
      return std::int64_t(element);
    case simdjson::dom::element_type::UINT64:
      return std::uint64_t(element);
    case simdjson::dom::element_type::DOUBLE:
      return double(element);
    case simdjson::dom::element_type::BOOL:
      return bool(element);
    case simdjson::dom::element_type::NULL_VALUE:
      return nullptr;
  }
  return nullptr;
}

}  // namespace

struct MessageRecordParser::Impl {
  simdjson::dom::parser parser;
};

MessageRecordParser::MessageRecordParser() : impl_(std::make_unique<Impl>()) {}

MessageRecordParser::~MessageRecordParser() = default;

std::optional<nlohmann::json> MessageRecordParser::parse(const std::string& body) {
  // No JSON text holds a raw NUL; the fast parser takes trailing NULs for
  // padding and the general one takes a NUL for the end of its input.
  if (!isObjectText(body) || body.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  if (impl_->parser.capacity() < body.size() &&
      impl_->parser.allocate(body.size(), kMaxDepth) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  // The frame reader leaves room after each body, so the parser, which
  // reads in blocks past the end, can use it in place instead of a copy.
  const bool padded = body.capacity() - body.size() >= simdjson::SIMDJSON_PADDING;
  simdjson::dom::element root;
  // A leading byte order mark is allowed, as by the small-message parser.
  std::string_view text = body;
  if (text.starts_with("\xEF\xBB\xBF")) {
    text.remove_prefix(3);
  }
  const auto error = impl_->parser.parse(text.data(), text.size(), !padded).get(root);
  if (error == simdjson::SUCCESS) {
    if (root.type() != simdjson::dom::element_type::OBJECT) {
      return std::nullopt;
    }
    return converted(root, 0);
  }
  if (error == simdjson::NUMBER_ERROR || error == simdjson::NUMBER_OUT_OF_RANGE) {
    // Integers beyond 64 bits are still numbers to a script's JSON reader.
    return parseSmallMessage(body);
  }
  return std::nullopt;
}

}  // namespace kuv::extension
