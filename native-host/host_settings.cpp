#include "native-host/host_settings.hpp"

#include <fcntl.h>
#include <plist/plist.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

namespace kuv::host {
namespace {

// Files read here are small; anything bigger is not what the application wrote.
constexpr std::size_t kMaxFileBytes = 16U * 1024U * 1024U;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

std::optional<std::string> readFileBytes(const std::filesystem::path& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const int fd = file.get();
  if (fd < 0) {
    return std::nullopt;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return std::nullopt;
    }
    if (n == 0) {
      return content;
    }
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > kMaxFileBytes) {
      return std::nullopt;
    }
  }
}

bool isValidUtf8(const std::string& text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      return false;
    }
  }
  return true;
}

// The platform's whitespace-and-newline set: Unicode White_Space, which covers
// spaces, tabs, line and paragraph separators and the other line ends.
bool isWhitespaceOrNewline(UChar32 c) {
  return u_isUWhiteSpace(c) != 0;
}

std::string trimmed(const std::string& text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t start = -1;  // first byte of the first kept character
  std::int32_t end = 0;     // one past the last kept character
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (!isWhitespaceOrNewline(c)) {
      if (start < 0) {
        start = at;
      }
      end = i;
    }
  }
  if (start < 0) {
    return {};
  }
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

// Steps shared by both look-ups: "app-path.txt" in argv[0]'s directory, read
// as UTF-8 text and trimmed.
std::optional<std::string> appPathText(const std::string& programPath) {
  if (programPath.empty()) {
    return std::nullopt;
  }
  const std::filesystem::path directory = std::filesystem::path(programPath).parent_path();
  const auto content = readFileBytes(directory / "app-path.txt");
  if (!content || !isValidUtf8(*content)) {
    return std::nullopt;
  }
  std::string path = trimmed(*content);
  if (path.empty()) {
    return std::nullopt;
  }
  return path;
}

}  // namespace

std::filesystem::path currentHomeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return home;
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

std::optional<std::string> installedAppPath(const std::string& programPath) {
  auto path = appPathText(programPath);
  if (!path) {
    return std::nullopt;
  }
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec)) {
    return std::nullopt;
  }
  return path;
}

std::optional<std::string> pinnedAppVersion(const std::string& programPath) {
  const auto path = appPathText(programPath);
  if (!path) {
    return std::nullopt;
  }
  const auto bytes = readFileBytes(std::filesystem::path(*path) / "Contents" / "Info.plist");
  if (!bytes || bytes->empty()) {
    return std::nullopt;
  }
  plist_t root = nullptr;
  plist_from_memory(bytes->data(), static_cast<std::uint32_t>(bytes->size()), &root);
  const std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
  if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) {
    return std::nullopt;
  }
  plist_t member = plist_dict_get_item(root, "CFBundleShortVersionString");
  if (member == nullptr || plist_get_node_type(member) != PLIST_STRING) {
    return std::nullopt;
  }
  char* value = nullptr;
  plist_get_string_val(member, &value);
  const std::unique_ptr<char, void (*)(void*)> valueOwner(value, std::free);
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  return std::string(value);
}

HostSettings makeHostSettings(const std::string& programPath) {
  HostSettings settings;
  settings.hostVersion = pinnedAppVersion(programPath).value_or("");
  settings.appBase = "http://127.0.0.1:18766";
  settings.legacyBase = "http://127.0.0.1:18767";
  settings.requiredProtocol = "kuv-prepared-job-v1";
  settings.requiredBridgeAppVersion = "2.1";
  settings.homeDirectory = currentHomeDirectory();
  settings.runtimeTraceURL = settings.homeDirectory / "Library" / "Application Support" / "KUV" /
                             "Diagnostics" / "runtime-transport-trace.log";
  settings.programPath = programPath;
  return settings;
}

}  // namespace kuv::host
