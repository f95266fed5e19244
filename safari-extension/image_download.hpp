#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "safari-extension/extension_context.hpp"

namespace kuv::extension {

class SafariWebExtensionHandler;

// Saves one image from a web page into Downloads: fetched with the page as
// referrer and the page's cookies, streamed into a temporary file, placed
// under the wished or the server's name. Answers at once when the URL is
// refused, else from the download's completion (and not at all when the
// handler is gone by then).
void downloadImage(const std::shared_ptr<SafariWebExtensionHandler>& handler,
                   const nlohmann::json& message, const std::shared_ptr<ExtensionContext>& context);

// The file name a server suggests in a Content-Disposition header value:
// the RFC 5987 "filename*" form (UTF-8 or ISO-8859-1) before the plain
// "filename"; nothing when neither is there or usable.
[[nodiscard]] std::optional<std::string> contentDispositionFilename(std::string_view value);

// The last path component of a URL, percent-decoded (kept as it is when the
// decoded bytes are not UTF-8); empty when the path has none.
[[nodiscard]] std::string lastPathComponent(std::string_view url);

}  // namespace kuv::extension
