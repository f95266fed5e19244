#include "safari-extension/downloads_placement.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "platform/file_descriptor.hpp"
#include "platform/full_write.hpp"
#include "platform/unicode_text.hpp"
#include "platform/user_folders.hpp"
#include "platform/uuid.hpp"
#include "safari-extension/extension_texts.hpp"

namespace kuv::extension {
namespace {

constexpr std::size_t kMaxComponentCharacters = 180;
// A file name here holds at most 255 bytes; a unique name may add up to 37
// characters of UUID and dash in front, so a component keeps room for that.
constexpr std::size_t kMaxComponentBytes = 255 - 37;
constexpr int kMaxPlacementAttempts = 64;  // names taken by others while we try

bool isReplacedCharacter(char c) {
  return c == ':' || c == '?' || c == '%' || c == '*' || c == '|' || c == '"' || c == '<' ||
         c == '>' || c == '\0';
}

std::string cleanComponent(std::string_view piece) {
  std::string text(piece);
  std::replace_if(text.begin(), text.end(), isReplacedCharacter, '_');
  const auto isTrimmed = [](char c) { return c == '.' || c == ' '; };
  const auto first = std::find_if_not(text.begin(), text.end(), isTrimmed);
  const auto last = std::find_if_not(text.rbegin(), text.rend(), isTrimmed).base();
  text = first < last ? std::string(first, last) : std::string();
  const auto clusters = platform::graphemeClusters(text);
  if (!clusters) {
    return {};  // not text at all
  }
  std::size_t bytes = 0;
  std::size_t kept = 0;
  for (const auto cluster : *clusters) {
    if (kept == kMaxComponentCharacters || bytes + cluster.size() > kMaxComponentBytes) {
      break;
    }
    bytes += cluster.size();
    ++kept;
  }
  text.resize(bytes);
  return text;
}

bool existsAt(const std::filesystem::path& path) {
  struct stat info {};
  // A dangling link is still a name that is taken.
  return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

std::string errorSentence(const std::string& what, int error) {
  return platform::describeError(what, error);
}

// Copies every byte of `from` (from its start) to `to`.
bool copyContents(int from, int to) {
  off_t offset = 0;
  char buffer[256 * 1024];
  for (;;) {
    const ssize_t n = ::pread(from, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return false;
    }
    if (n == 0) {
      return true;
    }
    if (!platform::writeAll(to, std::string_view(buffer, static_cast<std::size_t>(n)))) {
      return false;
    }
    offset += n;
  }
}

std::string procPath(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

enum class Step { placed, taken, failed, other };

// Links an unnamed or named file to `destination`; `taken` when a file of
// that name exists, `other` when linking cannot work here (another file
// system, no link support), `failed` otherwise (errno set).
Step linkTo(const SourceFile& source, const std::filesystem::path& destination) {
  const int rc = source.path ? ::link(source.path->c_str(), destination.c_str())
                             : ::linkat(AT_FDCWD, procPath(source.fd).c_str(), AT_FDCWD,
                                        destination.c_str(), AT_SYMLINK_FOLLOW);
  if (rc == 0) {
    return Step::placed;
  }
  if (errno == EEXIST) {
    return Step::taken;
  }
  if (errno == EXDEV || errno == EPERM || errno == EOPNOTSUPP || errno == ENOENT ||
      errno == EMLINK) {
    return Step::other;
  }
  return Step::failed;
}

Step renameTo(const std::filesystem::path& from, const std::filesystem::path& destination) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) {
    return Step::placed;
  }
  if (errno == EEXIST) {
    return Step::taken;
  }
  if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EXDEV) {
    return Step::other;
  }
  return Step::failed;
}

// One attempt at giving `source` the name `target`: a named file is renamed
// (or, where renaming without replacing is not supported, linked and
// unlinked), an unnamed one linked.
Step placeOnce(const SourceFile& source, const std::filesystem::path& target) {
  if (!source.path) {
    return linkTo(source, target);
  }
  Step step = renameTo(*source.path, target);
  if (step == Step::other) {
    step = linkTo(source, target);
    if (step == Step::placed) {
      ::unlink(source.path->c_str());
    }
  }
  return step;
}

}  // namespace

std::vector<std::string> safeRelativePath(std::string_view wishedName) {
  std::string name(wishedName);
  std::replace(name.begin(), name.end(), '\\', '/');
  std::vector<std::string> components;
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto slash = name.find('/', start);
    const auto end = slash == std::string::npos ? name.size() : slash;
    if (end > start) {
      std::string component = cleanComponent(std::string_view(name).substr(start, end - start));
      if (!component.empty() && component != "." && component != "..") {
        components.push_back(std::move(component));
      }
    }
    start = end + 1;
  }
  return components;
}

std::string joinedPath(const std::vector<std::string>& components) {
  std::string text;
  for (const auto& component : components) {
    if (!text.empty()) {
      text += '/';
    }
    text += component;
  }
  return text;
}

std::filesystem::path uniqueDestination(const std::filesystem::path& location) {
  if (!existsAt(location)) {
    return location;
  }
  const std::string name = location.filename().string();
  const auto dot = name.rfind('.');
  const bool hasExtension = dot != std::string::npos && dot > 0 && dot + 1 < name.size();
  const std::string base = hasExtension ? name.substr(0, dot) : name;
  const std::string extension = hasExtension ? name.substr(dot + 1) : "";
  const auto folder = location.parent_path();
  for (int n = 2; n <= 9999; ++n) {
    std::string candidate = base + " (" + std::to_string(n) + ")";
    if (!extension.empty()) {
      candidate += "." + extension;
    }
    if (!existsAt(folder / candidate)) {
      return folder / candidate;
    }
  }
  return folder / (platform::randomUuid() + "-" + name);
}

Placement downloadsPlacement(const std::vector<std::string>& components) {
  Placement placement;
  const auto downloads = platform::downloadsDirectory();
  if (!downloads || components.empty()) {
    placement.error = texts::kDownloadsUnavailable;
    return placement;
  }
  std::filesystem::path folder = *downloads;
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    folder /= components[i];
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    placement.error =
        errorSentence("Could not create the folder \"" + folder.string() + "\"", ec.value());
    return placement;
  }
  placement.destination = uniqueDestination(folder / components.back());
  return placement;
}

PlaceResult placeFile(const SourceFile& source, const std::filesystem::path& destination) {
  PlaceResult result;
  std::filesystem::path target = destination;
  // Tries names until one is free; `other` when the file cannot get a second
  // name here at all.
  const auto placeUnderFreeName = [&](const SourceFile& file) {
    for (int attempt = 0; attempt < kMaxPlacementAttempts; ++attempt) {
      const Step step = placeOnce(file, target);
      if (step != Step::taken) {
        return step;
      }
      target = uniqueDestination(destination);
    }
    errno = EEXIST;
    return Step::failed;
  };
  Step step = placeUnderFreeName(source);
  if (step == Step::other) {
    // Another file system: a complete copy beside the destination first.
    auto copy = TemporaryFile::create(target.parent_path());
    if (!copy || !copyContents(source.fd, copy->fd())) {
      result.error =
          errorSentence("Could not copy to \"" + target.filename().string() + "\"", errno);
      return result;
    }
    step = placeUnderFreeName(copy->source());
    result.copied = true;
  }
  if (step != Step::placed) {
    result.error = errorSentence("Could not save \"" + target.filename().string() + "\"", errno);
    return result;
  }
  result.savedPath = target;
  return result;
}

std::optional<TemporaryFile> TemporaryFile::create(const std::filesystem::path& folder) {
  // The mode is the one of any file the user saves: the umask applies.
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd >= 0) {
    return TemporaryFile(fd, std::nullopt);
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return std::nullopt;
  }
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto path = folder / (".kuv-" + platform::randomUuid() + ".part");
    const int named =
        ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (named >= 0) {
      return TemporaryFile(named, std::move(path));
    }
    if (errno != EEXIST) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::exchange(other.path_, std::nullopt)) {}

TemporaryFile::~TemporaryFile() {
  if (path_) {
    // Gone already when it was placed by renaming.
    ::unlink(path_->c_str());
  }
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

}  // namespace kuv::extension
