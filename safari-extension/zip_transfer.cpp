#include "safari-extension/zip_transfer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>
#include <memory>
#include <variant>

#include "platform/base64.hpp"
#include "platform/file_descriptor.hpp"
#include "platform/free_space.hpp"
#include "platform/termination_hold.hpp"
#include "platform/unicode_text.hpp"
#include "platform/utf8.hpp"
#include "safari-extension/downloads_placement.hpp"
#include "safari-extension/extension_texts.hpp"
#include "safari-extension/message_values.hpp"
#include "safari-extension/safari_web_extension_handler.hpp"

namespace kuv::extension {
namespace {

constexpr std::size_t kMaxTransferIdCharacters = 96;

void succeed(ExtensionContext& context, nlohmann::json reply = nlohmann::json::object()) {
  reply["ok"] = true;
  SafariWebExtensionHandler::reply(context, std::move(reply));
}

void fail(ExtensionContext& context, std::string_view text) {
  SafariWebExtensionHandler::reply(context, failureReply(text));
}

std::string stagingName(const std::string& transferId) {
  return transferId + ".part";
}

bool keptInTransferId(std::string_view cluster) {
  if (cluster == "-" || cluster == "_") {
    return true;
  }
  // A prepended letter (U+0D4E, for one) forms one cluster with whatever
  // follows it, so a letter's cluster could carry a "/" or "." into the
  // staging file's name; a cluster with ASCII punctuation in it is dropped.
  for (const char c : cluster) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80 && !platform::isAlphabetic(byte) && !platform::hasNumericType(byte)) {
      return false;
    }
  }
  const auto first = platform::utf8CharacterAt(cluster, 0);
  return first &&
         (platform::isAlphabetic(first->codePoint) || platform::hasNumericType(first->codePoint));
}

// The length a transfer's staging file had after its last whole chunk,
// kept in an attribute of the file itself: a process killed in the middle
// of a write leaves more bytes than that, and the next message of the
// transfer cuts them off, so the chunk can be sent again. The attribute lives
// and dies with the file (no second name to keep in step, nothing left
// behind), and setting it is one atomic call. Where the file system keeps no
// user attributes, the file's size is all there is, as before.
constexpr const char* kCommittedLength = "user.kuv.committed-length";

std::optional<std::int64_t> committedLength(int fd) {
  char text[24] = {};
  const ssize_t n = ::fgetxattr(fd, kCommittedLength, text, sizeof text - 1);
  if (n <= 0) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  for (ssize_t i = 0; i < n; ++i) {
    if (text[i] < '0' || text[i] > '9' || value > (INT64_MAX - 9) / 10) {
      return std::nullopt;
    }
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// False only when the attribute could not be set on a file system that keeps
// such attributes (errno set).
bool recordCommittedLength(int fd, std::int64_t length) {
  const std::string text = std::to_string(length);
  if (::fsetxattr(fd, kCommittedLength, text.data(), text.size(), 0) == 0) {
    return true;
  }
  return errno == ENOTSUP;
}

// A staging file is this user's own regular file with no other name: a FIFO
// or device there would block or do anything, a directory would be "saved",
// and a second link means the file was already placed into Downloads by a
// finish that was cut short, where a chunk must not change it.
bool isStagingFile(const struct stat& info) {
  return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && info.st_nlink == 1;
}

constexpr int kNotAStagingFile = -2;  // in place of errno: something else is at the name
constexpr int kTransferBusy = -3;     // in place of errno: another process holds the transfer

// How long a message waits for a transfer that another process holds. A
// working host holds it for a chunk (milliseconds) or a finish (up to
// seconds, when a large archive is copied to another disk); one that holds
// it longer is stuck (stopped, or hanging on a dead disk), and the message is
// answered rather than held with it, together with every message behind it.
constexpr auto kLockPatience = std::chrono::seconds(3);
constexpr auto kLongestPause = std::chrono::milliseconds(50);

enum class Lock { taken, busy, failed };

// Takes the transfer's lock on `fd` before `deadline`. Busy as well when the
// request is abandoned meanwhile: nobody waits for the answer then, and the
// host must be free to end.
Lock lockBefore(int fd, std::chrono::steady_clock::time_point deadline, ExtensionContext& context) {
  using std::chrono::milliseconds;
  milliseconds pause(1);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      return Lock::taken;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EWOULDBLOCK) {
      return Lock::failed;
    }
    const auto left = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= milliseconds(0) || context.pauseUnlessAbandoned(std::min(pause, left))) {
      return Lock::busy;
    }
    pause = std::min(pause * 2, std::chrono::duration_cast<milliseconds>(kLongestPause));
  }
}

// The staging file opened without following a link or blocking, and locked.
// Every message of a transfer (begin and abort too, before they remove the
// name) takes this lock on the file itself, and renames or removes the name
// only while holding it and only when the name still leads to the locked
// file; so a message that waited for the lock sees the result of the one
// before it as a whole. Nothing, with `error` set (an errno,
// kNotAStagingFile or kTransferBusy), when there is no usable staging file.
std::optional<platform::FileDescriptor> openStaging(const platform::PrivateDirectory& directory,
                                                    const std::string& name, int access,
                                                    ExtensionContext& context, int& error) {
  constexpr int kAttempts = 16;
  // One patience for all attempts: a message waits a few seconds in all,
  // and not at all right after its transfer answered busy.
  const auto start = BusyTransfers::Clock::now();
  BusyTransfers* const busyTransfers = context.busyTransfers();
  const bool waits = busyTransfers == nullptr || busyTransfers->waits(name, start);
  const auto deadline = waits ? start + kLockPatience : start;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    platform::FileDescriptor fd(
        ::openat(directory.fd.get(), name.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (fd.get() < 0) {
      error = errno;
      // A FIFO without a reader refuses a writer (ENXIO); a directory, a
      // writer (EISDIR); a link is refused by O_NOFOLLOW (ELOOP).
      if (error == ENXIO || error == EISDIR || error == ELOOP) {
        error = kNotAStagingFile;
      }
      return std::nullopt;
    }
    if (::fstat(fd.get(), &opened) != 0) {
      error = errno;
      return std::nullopt;
    }
    if (!isStagingFile(opened)) {
      error = kNotAStagingFile;
      return std::nullopt;
    }
    const Lock locked = lockBefore(fd.get(), deadline, context);
    if (locked == Lock::busy) {
      if (busyTransfers != nullptr && waits) {
        busyTransfers->busy(name, BusyTransfers::Clock::now());
      }
      error = kTransferBusy;
      return std::nullopt;
    }
    if (locked == Lock::taken && busyTransfers != nullptr) {
      busyTransfers->free(name);
    }
    struct stat named {};
    if (locked != Lock::taken || ::fstat(fd.get(), &opened) != 0) {
      error = errno;
      return std::nullopt;
    }
    if (::fstatat(directory.fd.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
      error = errno;  // moved away by a finish, or aborted, while we waited
      return std::nullopt;
    }
    if (opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
      if (!isStagingFile(opened)) {
        error = kNotAStagingFile;
        return std::nullopt;
      }
      // Touched by this message: only files that no message has touched for
      // a long time count as left behind.
      (void)::futimens(fd.get(), nullptr);
      return fd;
    }
  }
  error = EBUSY;
  return std::nullopt;
}

// Whether `name` still leads to the file open at `fd`.
bool stillNamed(const platform::PrivateDirectory& directory, const std::string& name, int fd) {
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 &&
         ::fstatat(directory.fd.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// A transfer's staging file, open and locked, with its folder and the length
// of its whole chunks.
struct StagingFile {
  platform::PrivateDirectory directory;
  std::string name;
  platform::FileDescriptor file;
  std::int64_t size = 0;
};

std::string stagingError(const std::string& name, int error) {
  if (error == kNotAStagingFile) {
    return "The ZIP staging file \"" + name + "\" is not a regular file of this user.";
  }
  if (error == kTransferBusy) {
    return std::string(texts::kTransferBusy);
  }
  return platform::describeError("Could not open the ZIP staging file \"" + name + "\"", error);
}

// The staging file of a transfer, cut back to its last whole chunk, or the
// sentence that says why there is none.
std::variant<StagingFile, std::string> openStagingFile(const std::string& transferId, int access,
                                                       ExtensionContext& context) {
  auto staging = zipTempDirectory();
  if (!staging.directory) {
    return staging.error;
  }
  std::string name = stagingName(transferId);
  int error = 0;
  auto file = openStaging(*staging.directory, name, access, context, error);
  if (!file) {
    return stagingError(name, error);
  }
  struct stat info {};
  if (::fstat(file->get(), &info) != 0) {
    return stagingError(name, errno);
  }
  auto size = static_cast<std::int64_t>(info.st_size);
  const auto committed = committedLength(file->get());
  if (committed && *committed < size) {
    // What a process that died while writing left of its chunk.
    if (::ftruncate(file->get(), *committed) != 0) {
      return platform::describeError("Could not repair the ZIP staging file \"" + name + "\"",
                                     errno);
    }
    size = *committed;
  } else if (!committed || *committed > size) {
    // A file from before lengths were recorded, or one cut short from
    // outside: its size is what there is. Recorded now, so that a write cut
    // short below is cut back.
    if (!recordCommittedLength(file->get(), size)) {
      return platform::describeError("Could not update the ZIP staging file \"" + name + "\"",
                                     errno);
    }
  }
  return StagingFile{std::move(*staging.directory), std::move(name), std::move(*file), size};
}

// Transfers that a script began and never finished or aborted (a page
// closed half-way, a browser that quit) would keep their staging files for
// good. One that no message has touched for this long is taken for such a
// file; one whose lock is held is in use, whatever its age.
constexpr auto kLeftBehindAfter = std::chrono::hours(24);

bool leftBehind(const struct stat& info, const timespec& now) {
  return isStagingFile(info) &&
         now.tv_sec - info.st_mtim.tv_sec >
             std::chrono::duration_cast<std::chrono::seconds>(kLeftBehindAfter).count();
}

void removeLeftBehindStagingFiles(const platform::PrivateDirectory& directory) {
  const int folder = directory.fd.get();
  // A listing of its own: a duplicate would share the folder's offset.
  platform::FileDescriptor listed(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (listed.get() < 0) {
    return;
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listed.get()), ::closedir);
  if (!listing) {
    return;
  }
  (void)listed.release();
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) {
    return;
  }
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (!name.ends_with(".part")) {
      continue;
    }
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !leftBehind(info, now)) {
      continue;
    }
    const platform::FileDescriptor file(
        ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // Removed only under its lock, and only when no message touched it in
    // the meantime and the name still leads to it.
    if (file.get() < 0 || ::flock(file.get(), LOCK_EX | LOCK_NB) != 0 ||
        ::fstat(file.get(), &info) != 0 || !leftBehind(info, now) ||
        !stillNamed(directory, name, file.get())) {
      continue;
    }
    (void)::unlinkat(folder, name.c_str(), 0);
  }
}

bool pwriteAll(int fd, std::string_view bytes, off_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      if (n == 0) {
        errno = EIO;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return true;
}

}  // namespace

std::optional<std::string> zipTransferID(const nlohmann::json& message) {
  const auto text = stringValue(message, "transferId");
  if (!text) {
    return std::nullopt;
  }
  const auto clusters = platform::graphemeClusters(*text);
  if (!clusters) {
    return std::nullopt;
  }
  std::string id;
  std::size_t kept = 0;
  for (const auto cluster : *clusters) {
    if (kept == kMaxTransferIdCharacters) {
      break;
    }
    if (keptInTransferId(cluster)) {
      id += cluster;
      ++kept;
    }
  }
  if (id.empty()) {
    return std::nullopt;
  }
  return id;
}

void BusyTransfers::busy(const std::string& name, Clock::time_point at) {
  gaveUp_[name] = at;
}

void BusyTransfers::free(const std::string& name) {
  gaveUp_.erase(name);
}

bool BusyTransfers::waits(const std::string& name, Clock::time_point now) const {
  const auto found = gaveUp_.find(name);
  return found == gaveUp_.end() || now - found->second >= kLockPatience;
}

platform::PrivateDirectoryResult zipTempDirectory() {
  return platform::privateCacheDirectory("KUV", "KUV-Safari-ZIP");
}

void beginZip(const nlohmann::json& message, ExtensionContext& context) {
  const auto id = zipTransferID(message);
  if (!id) {
    return fail(context, texts::kInvalidTransferId);
  }
  const auto staging = zipTempDirectory();
  if (!staging.directory) {
    return fail(context, staging.error);
  }
  removeLeftBehindStagingFiles(*staging.directory);
  const int folder = staging.directory->fd.get();
  const std::string name = stagingName(*id);
  constexpr int kAttempts = 16;  // begins of the same transfer racing this one
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // An earlier file of this transfer is removed only under its lock, so a
    // finish or chunk still working on it completes first, and only the
    // file that was locked is removed.
    int error = 0;
    const auto earlier = openStaging(*staging.directory, name, O_RDONLY, context, error);
    if (error == kTransferBusy) {
      return fail(context, texts::kTransferBusy);
    }
    if (earlier || error != ENOENT) {
      (void)::unlinkat(folder, name.c_str(), 0);
    }
    // The folder is private, so the file may have the mode of any file the
    // user saves (the umask applies): it keeps that mode when it moves to
    // Downloads.
    platform::FileDescriptor file(
        ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file.get() >= 0) {
      if (!recordCommittedLength(file.get(), 0)) {
        (void)::unlinkat(folder, name.c_str(), 0);
        break;
      }
      return succeed(context);
    }
    if (errno != EEXIST || !earlier) {
      break;  // EEXIST without a lock held: a directory or the like is there
    }
  }
  fail(context, texts::kCouldNotCreateStaging);
}

void appendZipChunk(const nlohmann::json& message, ExtensionContext& context) {
  const auto id = zipTransferID(message);
  if (!id) {
    return fail(context, texts::kInvalidChunk);
  }
  const std::string* data = stringReference(message, "data");
  const auto bytes = data != nullptr ? platform::decodeBase64(*data) : std::nullopt;
  if (!bytes) {
    return fail(context, texts::kInvalidChunk);
  }
  const std::int64_t offset = int64Value(message, "offset");
  const auto opened = openStagingFile(*id, O_WRONLY, context);
  if (const auto* error = std::get_if<std::string>(&opened)) {
    return fail(context, *error);
  }
  const auto& staging = std::get<StagingFile>(opened);
  const std::int64_t size = staging.size;
  if (offset != size) {
    return fail(context, std::string(texts::kOffsetMismatchBegin) + std::to_string(size) +
                             std::string(texts::kGotMiddle) + std::to_string(offset) +
                             std::string(texts::kMismatchEnd));
  }
  const auto chunkBytes = static_cast<std::int64_t>(bytes->size());
  // The archive never takes the last of the disk; the transfer goes on with
  // this chunk once space has been freed.
  const int fd = staging.file.get();
  if (const auto writable = platform::bytesWritableKeeping(fd, platform::freeSpaceMargin(fd));
      writable && chunkBytes > *writable) {
    return fail(context, texts::kNoSpaceForArchive);
  }
  {
    // A stop request waits for the chunk and its recorded length.
    const platform::TerminationHold hold;
    if (!pwriteAll(staging.file.get(), *bytes, size) ||
        !recordCommittedLength(staging.file.get(), size + chunkBytes)) {
      const int error = errno;
      // A chunk that did not land whole must not land at all, so the client
      // can send it again at the same offset. If even this fails, that chunk's
      // offset check reports the size the file was left at.
      [[maybe_unused]] const int truncated = ::ftruncate(staging.file.get(), size);
      if (error == ENOSPC) {
        return fail(context, texts::kNoSpaceForArchive);
      }
      return fail(context,
                  platform::describeError(
                      "Could not write the ZIP staging file \"" + staging.name + "\"", error));
    }
  }
  succeed(context, {{"written", chunkBytes}});
}

void finishZip(const nlohmann::json& message, ExtensionContext& context) {
  const auto id = zipTransferID(message);
  if (!id) {
    return fail(context, texts::kInvalidTransferId);
  }
  // Held locked until the archive has its place, so no chunk lands in it
  // half-way through.
  const auto opened = openStagingFile(*id, O_RDWR, context);
  if (const auto* error = std::get_if<std::string>(&opened)) {
    return fail(context, *error);
  }
  const auto& staging = std::get<StagingFile>(opened);
  const std::int64_t actual = staging.size;
  const std::int64_t expected = int64Value(message, "totalBytes");
  if (actual < 0 || (expected > 0 && actual != expected)) {
    return fail(context, std::string(texts::kSizeMismatchBegin) + std::to_string(expected) +
                             std::string(texts::kGotMiddle) + std::to_string(actual) +
                             std::string(texts::kMismatchEnd));
  }
  std::string wished = stringValue(message, "filename").value_or("");
  if (wished.empty()) {
    wished = texts::kDefaultZipName;
  }
  const auto components = safeRelativePath(wished);
  if (components.empty()) {
    return fail(context, texts::kInvalidZipFilename);
  }
  const auto placement = downloadsPlacement(components);
  if (!placement.destination) {
    return fail(context, placement.error);
  }
  // The archive in Downloads carries none of the transfer's bookkeeping.
  (void)::fremovexattr(staging.file.get(), kCommittedLength);
  // Renamed by its name, which under the lock still leads to this file.
  const auto placed =
      placeFile({staging.file.get(), staging.directory.path / staging.name}, placement);
  if (!placed.savedPath) {
    (void)recordCommittedLength(staging.file.get(), actual);
    return fail(context, placed.error);
  }
  if (placed.copied && stillNamed(staging.directory, staging.name, staging.file.get())) {
    (void)::unlinkat(staging.directory.fd.get(), staging.name.c_str(), 0);
  }
  succeed(context, {{"filename", joinedPath(components)},
                    {"savedPath", placed.savedPath->string()},
                    {"bytes", actual}});
}

void abortZip(const nlohmann::json& message, ExtensionContext& context) {
  if (const auto id = zipTransferID(message)) {
    if (const auto staging = zipTempDirectory(); staging.directory) {
      const std::string name = stagingName(*id);
      int error = 0;
      // Under the file's lock, so that a finish or chunk working on it ends
      // first; whatever else is at the name goes too (a folder stays).
      const auto file = openStaging(*staging.directory, name, O_RDONLY, context, error);
      if (error == kTransferBusy) {
        return fail(context, texts::kTransferBusy);
      }
      if (file || error != ENOENT) {
        (void)::unlinkat(staging.directory->fd.get(), name.c_str(), 0);
      }
    }
  }
  succeed(context);
}

}  // namespace kuv::extension
