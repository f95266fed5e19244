#pragma once

// The known name a mistyped one was most likely meant to be, for a "did you
// mean …?" after an unknown option, browser or host name.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kuv::platform {

// The name of `known` fewest edits away from `typed` (an edit inserts,
// removes or changes one character, or swaps two neighbours), when that is
// close enough to be a slip: at most one edit in three characters of the
// longer name, and never all of it. The first such name on a tie.
[[nodiscard]] std::optional<std::string> closestName(std::string_view typed,
                                                     const std::vector<std::string>& known);

}  // namespace kuv::platform
