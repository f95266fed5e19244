#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace kuv::platform {

// How the replaced file's permission bits come about.
enum class ModeRule {
  exact,      // the bits as given, whatever the umask
  lessUmask,  // the bits less the process umask, as for any file a program creates
};

// Puts `bytes` at `path` so that a reader sees either what was there before or
// the whole new file, never a part: they go into a new file of a unique name
// beside it (created exclusively, so a planted link is never followed), are
// flushed to disk, and the file is then renamed over `path` with `mode`.
// Empty on success, else a sentence for a person; nothing is left behind on
// failure.
[[nodiscard]] std::string replaceFileAtomically(const std::filesystem::path& path,
                                                std::string_view bytes, mode_t mode,
                                                ModeRule rule = ModeRule::exact);

// The same for the file `name` in the open folder `folder`, which no link
// can redirect; `shownFolder` is how messages name that folder.
[[nodiscard]] std::string replaceFileAtomicallyIn(int folder,
                                                  const std::filesystem::path& shownFolder,
                                                  const std::string& name, std::string_view bytes,
                                                  mode_t mode, ModeRule rule = ModeRule::exact);

}  // namespace kuv::platform
