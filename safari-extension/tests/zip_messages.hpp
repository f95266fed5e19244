#pragma once

// What the archive tests share: the transfer's messages as a script sends
// them, a host's written byte count, a folder on another file system, and a
// sandbox that stages archives.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "safari-extension/tests/extension_harness.hpp"
#include "support/test_data.hpp"

namespace kuv::test {

inline nlohmann::json beginMessage(const std::string& id) {
  return {{"action", "kuv-safari-zip-begin"}, {"transferId", id}};
}

inline nlohmann::json chunkMessage(const std::string& id, std::int64_t offset,
                                   std::string_view bytes) {
  return {{"action", "kuv-safari-zip-chunk"},
          {"transferId", id},
          {"offset", offset},
          {"data", base64Encode(bytes)}};
}

inline nlohmann::json finishMessage(const std::string& id, std::int64_t totalBytes) {
  return {{"action", "kuv-safari-zip-finish"}, {"transferId", id}, {"totalBytes", totalBytes}};
}

// Bytes a process has passed to write calls so far; nothing once it is gone.
inline std::optional<std::int64_t> writtenBytes(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  std::int64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") {
      return value;
    }
  }
  return std::nullopt;
}

// A fresh folder on /dev/shm (another file system than the sandbox's), removed
// with everything in it at the end of its scope. Empty path when none could
// be made.
class ShmFolder {
 public:
  ShmFolder() {
    std::string pattern = "/dev/shm/kuv-zip-test-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    }
  }
  ~ShmFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ShmFolder(const ShmFolder&) = delete;
  ShmFolder& operator=(const ShmFolder&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The sandbox with a transfer's staging file at hand.
class ZipSandbox : public ExtensionSandbox {
 protected:
  [[nodiscard]] std::filesystem::path stagingFile(const std::string& id) const {
    return stagingDir() / (id + ".part");
  }

  // Sends a whole archive in chunks through one host; the staging file then
  // holds it, ready to be finished.
  void stageArchive(Subprocess& host, const std::string& id, const std::string& bytes,
                    std::size_t chunkBytes) {
    ASSERT_EQ(exchange(host, beginMessage(id)), nlohmann::json({{"ok", true}}));
    for (std::size_t at = 0; at < bytes.size(); at += chunkBytes) {
      const std::string_view piece = std::string_view(bytes).substr(at, chunkBytes);
      ASSERT_EQ(exchange(host, chunkMessage(id, static_cast<std::int64_t>(at), piece)),
                nlohmann::json({{"ok", true}, {"written", piece.size()}}));
    }
    ASSERT_EQ(readFile(stagingFile(id)), bytes);
  }
};

}  // namespace kuv::test
