#include "native-host/host_settings.hpp"

#include <fcntl.h>
#include <plist/plist.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>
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

// One UTF-8 character starting at text[i]: its code point and length, or
// nothing for bytes that are not well-formed UTF-8 (overlong forms,
// surrogates and values above U+10FFFF included).
struct Utf8Character {
  char32_t codePoint;
  std::size_t length;
};

std::optional<Utf8Character> utf8CharacterAt(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    return Utf8Character{lead, 1};
  }
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    value = lead & 0x1fU;
    minimum = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    value = lead & 0x0fU;
    minimum = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    value = lead & 0x07U;
    minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - i < length) {
    return std::nullopt;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char next = byte(i + k);
    if ((next & 0xc0U) != 0x80U) {
      return std::nullopt;
    }
    value = (value << 6U) | (next & 0x3fU);
  }
  if (value < minimum || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) {
    return std::nullopt;
  }
  return Utf8Character{value, length};
}

bool isValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto character = utf8CharacterAt(text, i);
    if (!character) {
      return false;
    }
    i += character->length;
  }
  return true;
}

// The platform's whitespace-and-newline set: the Unicode space separators
// (Zs), the line and paragraph separators, and the control characters that
// end lines or space text (tab, line feed, vertical tab, form feed, carriage
// return, next line).
bool isWhitespaceOrNewline(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0a:
    case 0x0b:
    case 0x0c:
    case 0x0d:
    case 0x20:
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

// Only called on valid UTF-8.
std::string trimmed(const std::string& text) {
  std::size_t start = text.size();  // first byte of the first kept character
  std::size_t end = 0;              // one past the last kept character
  for (std::size_t i = 0; i < text.size();) {
    const auto character = utf8CharacterAt(text, i);
    if (!character) {
      return {};
    }
    if (!isWhitespaceOrNewline(character->codePoint)) {
      start = std::min(start, i);
      end = i + character->length;
    }
    i += character->length;
  }
  if (start >= end) {
    return {};
  }
  return text.substr(start, end - start);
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
