#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "native-host/host_settings.hpp"

namespace kuv::host {

// Cleans free text for the trace: web addresses become "<url>", token-like runs
// of 24 or more characters become "<redacted>", line breaks become spaces, and
// the result is cut to max(1, limit) user-perceived characters.
[[nodiscard]] std::string traceSafe(std::string_view text, int limit = 160);

// The request identifier as it appears in a trace line: "none" when absent or
// empty; letters, numbers and "-_.:" kept, everything else '_'; at most 96
// characters.
[[nodiscard]] std::string traceIdentifier(const std::optional<std::string>& requestId);

// ISO 8601 in UTC with whole seconds: 2026-01-31T08:05:09Z.
[[nodiscard]] std::string traceTimestamp(std::chrono::system_clock::time_point when);

// The redacted diagnostic trace, one line per event, appended to a 0600 file.
// Tracing never fails visibly: a line that cannot be written is simply lost.
class RuntimeTrace {
 public:
  explicit RuntimeTrace(const HostSettings& settings);
  explicit RuntimeTrace(std::filesystem::path traceFile);
  RuntimeTrace(const RuntimeTrace&) = delete;
  RuntimeTrace& operator=(const RuntimeTrace&) = delete;

  void traceRuntime(const std::optional<std::string>& requestId, std::string_view label,
                    std::string_view detail) noexcept;

  [[nodiscard]] const std::filesystem::path& path() const { return runtimeTraceURL; }

 private:
  void appendLine(const std::string& line) noexcept;

  std::mutex runtimeTraceLock;
  std::filesystem::path runtimeTraceURL;
};

}  // namespace kuv::host
