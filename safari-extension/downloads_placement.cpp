#include "safari-extension/downloads_placement.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>
#include <utility>

#include "platform/file_descriptor.hpp"
#include "platform/folder_below.hpp"
#include "platform/free_space.hpp"
#include "platform/full_write.hpp"
#include "platform/unicode_text.hpp"
#include "platform/user_folders.hpp"
#include "platform/utf8.hpp"
#include "platform/uuid.hpp"
#include "safari-extension/extension_texts.hpp"

namespace kuv::extension {
namespace {

constexpr std::size_t kMaxComponentCharacters = 180;
// A file name here holds at most 255 bytes; a unique name may add up to 37
// characters of UUID and dash in front, so a component keeps room for that.
constexpr std::size_t kMaxComponentBytes = 255 - 37;
constexpr int kMaxPlacementAttempts = 64;  // names taken by others while we try

// Characters that change how a name reads or where it seems to end, on screen
// or in a terminal: controls (C0, DEL, C1), bidirectional embeddings,
// overrides and isolates (U+202E shows "gpj.sh" as "hs.jpg"), and the line
// and paragraph separators.
bool isUnreadable(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || (c >= 0x202a && c <= 0x202e) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
}

bool isReplacedCharacter(char32_t c) {
  return c == ':' || c == '?' || c == '%' || c == '*' || c == '|' || c == '"' || c == '<' ||
         c == '>' || isUnreadable(c);
}

// Goes from the start of a name: a dot (which would hide the file) or a
// character that shows nothing.
bool isTrimmedCharacter(char32_t c) {
  return c == '.' || platform::isBlankOrInvisible(c);
}

// A user-perceived character that goes from the end of a name: a dot, or one
// made only of blanks and invisible characters. A blank or a joiner that is
// part of a visible character (an emoji's variation selector) stays.
bool isTrimmedCluster(std::string_view cluster) {
  if (cluster == ".") {
    return true;
  }
  for (std::size_t i = 0; i < cluster.size();) {
    const auto character = platform::utf8CharacterAt(cluster, i);
    if (!character || !platform::isBlankOrInvisible(character->codePoint)) {
      return false;
    }
    i += character->length;
  }
  return true;
}

std::string cleanComponent(std::string_view piece) {
  if (!platform::isValidUtf8(piece)) {
    return {};  // not text at all
  }
  std::string text;
  text.reserve(piece.size());
  for (std::size_t i = 0; i < piece.size();) {
    const auto character = platform::utf8CharacterAt(piece, i);
    if (isReplacedCharacter(character->codePoint)) {
      text += '_';
    } else {
      text.append(piece.substr(i, character->length));
    }
    i += character->length;
  }
  // Character by character at the start, so that a dot never leads even
  // when a combining mark follows it.
  std::size_t start = 0;
  while (start < text.size()) {
    const auto character = platform::utf8CharacterAt(text, start);
    if (!isTrimmedCharacter(character->codePoint)) {
      break;
    }
    start += character->length;
  }
  const auto clusters = platform::graphemeClusters(std::string_view(text).substr(start));
  if (!clusters) {
    return {};
  }
  std::vector<std::string_view> kept;
  std::size_t bytes = 0;
  for (auto it = clusters->begin(); it != clusters->end(); ++it) {
    if (kept.size() == kMaxComponentCharacters || bytes + it->size() > kMaxComponentBytes) {
      break;
    }
    bytes += it->size();
    kept.push_back(*it);
  }
  // Trailing blanks go after the cut too, so no name ends in one.
  while (!kept.empty() && isTrimmedCluster(kept.back())) {
    bytes -= kept.back().size();
    kept.pop_back();
  }
  return kept.empty() ? std::string() : std::string(kept.front().data(), bytes);
}

// Whether `name` is taken in `folder`: 0 when it is free, EEXIST when
// something is there (a dangling link included), else the error that kept
// it from being checked (a name too long for the file system, say).
int nameStatus(int folder, const std::string& name) {
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    return EEXIST;
  }
  return errno == ENOENT ? 0 : errno;
}

// A free name in `folder` for `name` as uniqueDestination describes it, or
// the error that kept a name from being checked.
struct FreeName {
  std::string name;
  int error = 0;
};

FreeName freeName(int folder, const std::string& name) {
  if (const int status = nameStatus(folder, name); status != EEXIST) {
    return {name, status};
  }
  const auto dot = name.rfind('.');
  const bool hasExtension = dot != std::string::npos && dot > 0 && dot + 1 < name.size();
  const std::string base = hasExtension ? name.substr(0, dot) : name;
  const std::string extension = hasExtension ? name.substr(dot + 1) : "";
  for (int n = 2; n <= 9999; ++n) {
    std::string candidate = base + " (" + std::to_string(n) + ")";
    if (!extension.empty()) {
      candidate += "." + extension;
    }
    if (const int status = nameStatus(folder, candidate); status != EEXIST) {
      return {std::move(candidate), status};
    }
  }
  return {platform::randomUuid() + "-" + name, 0};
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

// Links an unnamed or named file to `name` in `folder`; `taken` when a file
// of that name exists, `other` when linking cannot work here (another file
// system, no link support), `failed` otherwise (errno set).
Step linkTo(const SourceFile& source, int folder, const std::string& name) {
  const int rc = source.path
                     ? ::linkat(source.folder, source.path->c_str(), folder, name.c_str(), 0)
                     : ::linkat(AT_FDCWD, procPath(source.fd).c_str(), folder, name.c_str(),
                                AT_SYMLINK_FOLLOW);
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

Step renameTo(const SourceFile& source, int folder, const std::string& name) {
  if (::renameat2(source.folder, source.path->c_str(), folder, name.c_str(), RENAME_NOREPLACE) ==
      0) {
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

// One attempt at giving `source` the name `name` in `folder`: a named file is
// renamed (or, where renaming without replacing is not supported, linked and
// unlinked), an unnamed one linked.
Step placeOnce(const SourceFile& source, int folder, const std::string& name) {
  if (!source.path) {
    return linkTo(source, folder, name);
  }
  Step step = renameTo(source, folder, name);
  if (step == Step::other) {
    step = linkTo(source, folder, name);
    if (step == Step::placed) {
      ::unlinkat(source.folder, source.path->c_str(), 0);
    }
  }
  return step;
}

// The folders below Downloads, opened one level at a time from the one above
// and created where missing. Folders made on the way are removed again when
// a later step fails, so a failed placement leaves nothing behind.
class FolderWalk {
 public:
  explicit FolderWalk(platform::FileDescriptor top) { levels_.push_back({std::move(top), {}}); }
  ~FolderWalk() {
    if (keep_) {
      return;
    }
    // Deepest first; a folder that someone filled meanwhile stays.
    while (levels_.size() > 1) {
      Level level = std::move(levels_.back());
      levels_.pop_back();
      if (!level.createdName.empty()) {
        (void)level.fd.close();
        ::unlinkat(levels_.back().fd.get(), level.createdName.c_str(), AT_REMOVEDIR);
      }
    }
  }
  FolderWalk(const FolderWalk&) = delete;
  FolderWalk& operator=(const FolderWalk&) = delete;

  // Enters `name`, creating it when missing; 0 or the error. A link there is
  // not a folder of ours to enter.
  int enter(const std::string& name) {
    const int parent = levels_.back().fd.get();
    auto fd = platform::openFolderBelow(parent, name);
    std::string created;
    if (fd.get() < 0 && errno == ENOENT) {
      if (::mkdirat(parent, name.c_str(), 0777) == 0) {
        created = name;
      } else if (errno != EEXIST) {
        return errno;
      }
      fd = platform::openFolderBelow(parent, name);
    }
    if (fd.get() < 0) {
      return errno == ELOOP ? ENOTDIR : errno;
    }
    // A parent is needed again only to remove a folder made in it; deep
    // paths would otherwise hold a descriptor per level.
    if (created.empty() && levels_.size() > 1) {
      (void)levels_.back().fd.close();
    }
    levels_.push_back({std::move(fd), std::move(created)});
    return 0;
  }

  [[nodiscard]] int folder() const { return levels_.back().fd.get(); }

  // The deepest folder, kept with all the ones made on the way.
  platform::FileDescriptor keep() {
    keep_ = true;
    return std::move(levels_.back().fd);
  }

 private:
  struct Level {
    platform::FileDescriptor fd;
    std::string createdName;  // made by this walk, in the level above
  };
  std::vector<Level> levels_;
  bool keep_ = false;
};

// A unique name may add up to 37 bytes (a UUID and a dash) to the last
// component; an absolute path holds at most PATH_MAX - 1 bytes.
bool fitsAPath(const std::filesystem::path& folder, const std::string& name) {
  return folder.native().size() + 1 + name.size() + 37 < PATH_MAX;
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
  const auto folder = location.parent_path();
  const platform::FileDescriptor fd(
      ::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    return location;  // nothing can exist in a folder that is not there
  }
  return folder / freeName(fd.get(), location.filename().string()).name;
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
  if (!fitsAPath(folder, components.back())) {
    placement.error = texts::kNameTooLong;
    return placement;
  }
  const auto fail = [&](int error) {
    placement.error =
        error == ENAMETOOLONG
            ? std::string(texts::kNameTooLong)
            : errorSentence("Could not create the folder \"" + folder.string() + "\"", error);
    return std::move(placement);
  };
  // Downloads itself is the user's to place, a link to another disk included.
  std::error_code ec;
  std::filesystem::create_directories(*downloads, ec);
  platform::FileDescriptor top(::open(downloads->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (top.get() < 0) {
    return fail(ec ? ec.value() : errno);
  }
  FolderWalk walk(std::move(top));
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    if (const int error = walk.enter(components[i]); error != 0) {
      return fail(error);
    }
  }
  auto name = freeName(walk.folder(), components.back());
  if (name.error != 0) {
    return fail(name.error);
  }
  placement.destination = folder / name.name;
  placement.folder = walk.keep();
  return placement;
}

PlaceResult placeFile(const SourceFile& source, const Placement& placement) {
  PlaceResult result;
  const int folder = placement.folder.get();
  const auto folderPath = placement.destination->parent_path();
  const std::string wished = placement.destination->filename().string();
  std::string name = wished;
  // Tries names until one is free; `other` when the file cannot get a second
  // name here at all.
  const auto placeUnderFreeName = [&](const SourceFile& file) {
    for (int attempt = 0; attempt < kMaxPlacementAttempts; ++attempt) {
      const Step step = placeOnce(file, folder, name);
      if (step != Step::taken) {
        return step;
      }
      auto next = freeName(folder, wished);
      if (next.error != 0) {
        errno = next.error;
        return Step::failed;
      }
      name = std::move(next.name);
    }
    errno = EEXIST;
    return Step::failed;
  };
  Step step = placeUnderFreeName(source);
  if (step == Step::other) {
    // Another file system: a complete copy beside the destination first,
    // when it leaves the disk's margin free.
    struct stat info {};
    if (::fstat(source.fd, &info) == 0) {
      const auto writable =
          platform::bytesWritableKeeping(folder, platform::freeSpaceMargin(folder));
      if (writable && info.st_size > *writable) {
        result.error = std::string(texts::kNoSpaceInDownloadsBegin) + name +
                       std::string(texts::kNoSpaceInDownloadsEnd);
        return result;
      }
    }
    auto copy = TemporaryFile::create(folder);
    if (!copy || !copyContents(source.fd, copy->fd())) {
      result.error = errorSentence("Could not copy to \"" + name + "\"", errno);
      return result;
    }
    step = placeUnderFreeName(copy->source());
    result.copied = true;
  }
  if (step != Step::placed) {
    result.error = errorSentence("Could not save \"" + name + "\"", errno);
    return result;
  }
  result.savedPath = folderPath / name;
  return result;
}

std::optional<TemporaryFile> TemporaryFile::create(int folder) {
  platform::FileDescriptor kept(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (kept.get() < 0) {
    return std::nullopt;
  }
  // The mode is the one of any file the user saves: the umask applies.
  const int fd = ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd >= 0) {
    return TemporaryFile(fd, std::move(kept), std::nullopt);
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return std::nullopt;
  }
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = ".kuv-" + platform::randomUuid() + ".part";
    const int named =
        ::openat(folder, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (named >= 0) {
      return TemporaryFile(named, std::move(kept), std::move(name));
    }
    if (errno != EEXIST) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      folder_(std::move(other.folder_)),
      name_(std::exchange(other.name_, std::nullopt)) {}

TemporaryFile::~TemporaryFile() {
  if (name_) {
    // Gone already when it was placed by renaming.
    ::unlinkat(folder_.get(), name_->c_str(), 0);
  }
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

}  // namespace kuv::extension
