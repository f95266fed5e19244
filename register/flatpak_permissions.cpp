/*
 * Asks the flatpak command what an app may do and picks out two answers: the folders it keeps and
 * whether it may start programs outside its sandbox. flatpakPermissions runs the query through
 * runFlatpak, which turns a failed start, a timeout or a bad exit status into an error sentence,
 * and parses the output only when there is none.
 */
#include "register/flatpak_permissions.hpp"

#include <algorithm>

#include "platform/terminal_text.hpp"
#include "register/child_process.hpp"
#include "register/flatpak_launcher.hpp"

namespace kuv::registration {

namespace {

// A listing is a few lines per permission.
constexpr std::size_t kMaxListingBytes = 256 * 1024;
constexpr std::chrono::seconds kInfoTimeout{30};

// The result points into `text` and lives no longer than it does.
std::string_view trimmed(std::string_view text) {
  const auto start = text.find_first_not_of(" \t\r");
  if (start == std::string_view::npos) {
    return {};
  }
  const auto end = text.find_last_not_of(" \t\r");
  return text.substr(start, end + 1 - start);
}

// The entries of a key file list ("a;b;"), an entry starting with "!" being
// one taken away.
std::vector<std::string> listEntries(std::string_view value) {
  // "a; !b;;c" gives a and c: the entry taken away and the empty one are dropped.
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start < value.size()) {
    // Without a further ";" find returns npos, the largest value, so min picks the end of the text
    // and start then passes it, ending the loop.
    const auto end = std::min(value.find(';', start), value.size());
    const auto entry = trimmed(value.substr(start, end - start));
    if (!entry.empty() && !entry.starts_with('!')) {
      entries.emplace_back(entry);
    }
    start = end + 1;
  }
  return entries;
}

}  // namespace

FlatpakPermissions parseFlatpakPermissions(std::string_view listing) {
  FlatpakPermissions permissions;
  std::string_view section;
  std::size_t start = 0;
  while (start < listing.size()) {
    const auto end = std::min(listing.find('\n', start), listing.size());
    const auto line = trimmed(listing.substr(start, end - start));
    start = end + 1;
    if (line.starts_with('[') && line.ends_with(']')) {
      // Stays in force for the lines below until the next header; the same key under another
      // section is ignored.
      section = line.substr(1, line.size() - 2);
      continue;
    }
    const auto equals = line.find('=');
    if (line.empty() || line.starts_with('#') || equals == std::string_view::npos) {
      continue;
    }
    const auto key = trimmed(line.substr(0, equals));
    const auto value = trimmed(line.substr(equals + 1));
    if (section == "Context" && key == "persistent") {
      permissions.persistent = listEntries(value);
    } else if (section == "Session Bus Policy" && key == kFlatpakPermission) {
      // Any other value, such as "none" or "see", does not let the app call the service. A later
      // line for the same name replaces an earlier one.
      permissions.startsProgramsOutside = value == "talk" || value == "own";
    }
  }
  return permissions;
}

FlatpakPermissions flatpakPermissions(std::string_view appId) {
  const std::vector<std::string> argv{"flatpak", "info", "--show-permissions", std::string(appId)};
  auto outcome = runFlatpak(argv, kInfoTimeout);
  if (!outcome.error.empty()) {
    // Only error has meaning in this result, so callers must look at it before the other fields.
    FlatpakPermissions unknown;
    unknown.error = commandLine(argv) + " failed: " + outcome.error;
    return unknown;
  }
  return parseFlatpakPermissions(outcome.output);
}

FlatpakOutcome runFlatpak(const std::vector<std::string>& argv, std::chrono::seconds timeout) {
  FlatpakOutcome outcome;
  auto started = ChildProcess::start(argv);
  if (auto* error = std::get_if<std::string>(&started)) {
    outcome.error = *error;
    return outcome;
  }
  auto& child = *std::get<std::unique_ptr<ChildProcess>>(started);
  // A command that reads its input meets the end at once instead of waiting for an answer.
  child.closeInput();
  auto output = child.readOutput(timeout, kMaxListingBytes);
  // Output is drained first, since a child blocked on a full pipe would never exit. If reading
  // gave up, the timeout of 0 only looks once, and the child is killed when `started` goes.
  const auto status = child.wait(output ? timeout : std::chrono::seconds(0));
  if (!output || !status) {
    outcome.error = "it did not finish within " + std::to_string(timeout.count()) + " s";
    return outcome;
  }
  if (*status != 0) {
    // The command's own last line is the likeliest reason, and passes through terminalText before
    // it joins the message.
    const auto why = platform::terminalText(child.lastErrorLine());
    outcome.error = "exit status " + std::to_string(*status) + (why.empty() ? "" : ": " + why);
    return outcome;
  }
  outcome.output = std::move(*output);
  return outcome;
}

}  // namespace kuv::registration
