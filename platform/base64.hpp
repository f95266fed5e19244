#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kuv::platform {

// Standard base64 (RFC 4648 alphabet, "=" padding to a multiple of four)
// without tolerance: white space, line breaks, the URL-safe alphabet or
// missing padding make the whole text undecodable. The empty text decodes to
// no bytes.
[[nodiscard]] std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace kuv::platform
