#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kuv::host {

// One member of a JSON object: its key (unescaped) and the exact JSON text of
// its value.
struct JsonMember {
  std::string key;
  std::string_view value;
};

// Checks strictly, in one pass and without building values, that `text` is a
// single JSON object (RFC 8259: UTF-8 only, no lone surrogate escapes, no
// number beyond the range of a double; white space and a leading byte order
// mark allowed), and lists its members in order, duplicates included.
// Nothing for any other text. Deep nesting is fine: no recursion.
//
// Inbound messages may be 4 MiB of which the host needs a few short members;
// validating the rest without materialising it keeps large frames cheap.
[[nodiscard]] std::optional<std::vector<JsonMember>> scanJsonObject(std::string_view text);

// The text of a JSON string literal that scanJsonObject has already accepted,
// unescaped. Nothing if `literal` is not a string.
[[nodiscard]] std::optional<std::string> jsonStringValue(std::string_view literal);

}  // namespace kuv::host
