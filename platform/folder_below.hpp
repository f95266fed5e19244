#pragma once

#include <string>

#include "platform/file_descriptor.hpp"

namespace kuv::platform {

// Opens the folder `name` one level below the open folder `parent` without
// following a link: a link there, or anything that is not a folder, fails
// (ELOOP or ENOTDIR) instead of leading elsewhere. Confined below the parent
// by openat2 where the kernel has it; elsewhere (or where a sandbox filters
// it out) O_NOFOLLOW does the same for a single name.
[[nodiscard]] FileDescriptor openFolderBelow(int parent, const std::string& name);

}  // namespace kuv::platform
