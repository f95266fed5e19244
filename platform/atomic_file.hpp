#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace kuv::platform {

// Puts `bytes` at `path` so that a reader sees either what was there before or
// the whole new file, never a part: they go into a new file of a unique name
// beside it (created exclusively, so a planted link is never followed), are
// flushed to disk, and the file is then renamed over `path` with `mode`.
// Empty on success, else a sentence for a person; nothing is left behind on
// failure.
[[nodiscard]] std::string replaceFileAtomically(const std::filesystem::path& path,
                                                std::string_view bytes, mode_t mode);

}  // namespace kuv::platform
