/*
 * Reads regular files up to a size bound and trims Unicode whitespace from text. The two functions
 * that open a file differ in how they reach it and share readOpenedRegularFile, which checks and
 * reads the same descriptor. readTrimmedTextFile chains the steps: read, check the UTF-8, then
 * trim. A failed read comes back as an empty optional, without a reason.
 */
#include "platform/text_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/file_descriptor.hpp"
#include "platform/utf8.hpp"

namespace kuv::platform {

namespace {

std::optional<std::string> readOpenedRegularFile(const platform::FileDescriptor& file,
                                                 std::size_t maxBytes) {
  const int fd = file.get();
  if (fd < 0) {
    return std::nullopt;
  }
  struct stat info {};
  // Checking the open descriptor, not the path, means the file tested is the file read, even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uintmax_t>(info.st_size) > maxBytes) {
    return std::nullopt;
  }
  // One byte more than the file's size, so that a file that grew since the
  // fstat is still caught by the bound below.
  std::string content(static_cast<std::size_t>(info.st_size) + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    // The buffer needs room before each read, because a zero-length read returns 0 and would look
    // like the end of the file. With a bound of 100 and a size of 60, it starts at 61, can grow to
    // 101, and the read fails once those are full.
    if (used == content.size()) {
      content.resize(std::min(content.size() * 2, maxBytes + 1));
      if (used == content.size()) {
        return std::nullopt;  // above the bound
      }
    }
    const ssize_t n = ::read(fd, content.data() + used, content.size() - used);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return std::nullopt;
    }
    if (n == 0) {
      break;
    }
    used += static_cast<std::size_t>(n);
  }
  if (used > maxBytes) {
    return std::nullopt;
  }
  content.resize(used);
  return content;
}

}  // namespace

std::optional<std::string> readRegularFile(const std::filesystem::path& path,
                                           std::size_t maxBytes) {
  return readOpenedRegularFile(
      platform::FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)),
      maxBytes);
}

std::optional<std::string> readRegularFileIn(int folder, const std::string& name,
                                             std::size_t maxBytes) {
  return readOpenedRegularFile(
      platform::FileDescriptor(::openat(folder, name.c_str(),
                                        O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW)),
      maxBytes);
}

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

std::string trimmedText(std::string_view text) {
  // The starting values are crossed, so text with nothing to keep ends with start >= end. For " a
  // b ", start becomes 1 and end 4, which gives "a b".
  std::size_t start = text.size();  // first byte of the first kept character
  std::size_t end = 0;              // one past the last kept character
  for (std::size_t i = 0; i < text.size();) {
    const auto character = platform::utf8CharacterAt(text, i);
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
  return std::string(text.substr(start, end - start));
}

std::optional<std::string> readTrimmedTextFile(const std::filesystem::path& path,
                                               std::size_t maxBytes) {
  const auto content = readRegularFile(path, maxBytes);
  // trimmedText returns an empty string for ill-formed text, so without this check a broken file
  // would look like a blank one.
  if (!content || !platform::isValidUtf8(*content)) {
    return std::nullopt;
  }
  return trimmedText(*content);
}

}  // namespace kuv::platform
