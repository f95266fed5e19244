#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kuv::platform {

// The bytes of a regular file of at most `maxBytes`; nothing for anything
// else (missing, unreadable, a directory, a FIFO, a device, or larger). Opened
// without blocking, so a FIFO in place of a file cannot hold the host.
[[nodiscard]] std::optional<std::string> readRegularFile(const std::filesystem::path& path,
                                                         std::size_t maxBytes);

// The same for the file `name` in the open folder `folder`, which must not be
// a link: a link there reads as nothing.
[[nodiscard]] std::optional<std::string> readRegularFileIn(int folder, const std::string& name,
                                                           std::size_t maxBytes);

// The platform's whitespace-and-newline set: the Unicode space separators
// (Zs), the line and paragraph separators, and the control characters that
// end lines or space text (tab, line feed, vertical tab, form feed, carriage
// return, next line).
[[nodiscard]] bool isWhitespaceOrNewline(char32_t c);

// `text` without whitespace-and-newline characters at either end; empty for
// text that is not well-formed UTF-8.
[[nodiscard]] std::string trimmedText(std::string_view text);

// A file read as UTF-8 text and trimmed; nothing when it cannot be read or is
// not well-formed UTF-8.
[[nodiscard]] std::optional<std::string> readTrimmedTextFile(const std::filesystem::path& path,
                                                             std::size_t maxBytes);

}  // namespace kuv::platform
