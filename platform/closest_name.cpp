/*
 * Suggests a name by building an edit-distance table between the typed text and each known name in
 * turn and keeping the nearest that passes the closeness test. Characters are compared as bytes,
 * so one changed non-ASCII letter in UTF-8 can count as more than one edit.
 */
#include "platform/closest_name.hpp"

#include <algorithm>
#include <cstddef>

namespace kuv::platform {

namespace {

// The optimal string alignment distance: insertions, removals, changes and
// swaps of neighbouring characters, each one edit.
std::size_t editDistance(std::string_view a, std::string_view b) {
  const std::size_t columns = b.size() + 1;
  std::vector<std::size_t> table((a.size() + 1) * columns);
  const auto at = [&](std::size_t i, std::size_t j) -> std::size_t& {
    return table[i * columns + j];
  };
  for (std::size_t i = 0; i <= a.size(); ++i) {
    at(i, 0) = i;
  }
  for (std::size_t j = 0; j <= b.size(); ++j) {
    at(0, j) = j;
  }
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + change});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        // A swap costs one edit on top of the table two rows and columns back: "ab" against "ba"
        // gives 1 here, where changes alone would give 2.
        at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
      }
    }
  }
  return at(a.size(), b.size());
}

}  // namespace

std::optional<std::string> closestName(std::string_view typed,
                                       const std::vector<std::string>& known) {
  std::optional<std::string> best;
  std::size_t bestDistance = 0;
  for (const auto& name : known) {
    const auto distance = editDistance(typed, name);
    const auto longer = std::max(typed.size(), name.size());
    // With a longer name of 7 characters, 2 edits pass (6 is not above 7) and 3 do not (9 is). An
    // exact match is passed over as well.
    if (distance == 0 || distance * 3 > longer || distance >= longer) {
      continue;
    }
    if (!best || distance < bestDistance) {
      best = name;
      bestDistance = distance;
    }
  }
  return best;
}

}  // namespace kuv::platform
