#include "safari-extension/zip_transfer.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <variant>

#include "platform/base64.hpp"
#include "platform/file_descriptor.hpp"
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

// The staging file opened without following a link, and locked: appends of
// one transfer from several processes take turns, so the offset check and the
// write belong together. While this process waited for the lock, a finish may
// have moved the file into Downloads or a begin replaced it; then the name is
// opened again, so a chunk never lands in a saved archive or a deleted file.
platform::FileDescriptor openStaging(const platform::PrivateDirectory& directory,
                                     const std::string& name, int access) {
  constexpr int kAttempts = 16;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    platform::FileDescriptor fd(
        ::openat(directory.fd.get(), name.c_str(), access | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
      return fd;
    }
    int locked = 0;
    while ((locked = ::flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    struct stat opened {};
    struct stat named {};
    if (locked != 0 || ::fstat(fd.get(), &opened) != 0) {
      const int error = errno;
      (void)fd.close();
      errno = error;
      return platform::FileDescriptor(-1);
    }
    if (::fstatat(directory.fd.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
      const int error = errno;  // moved away by a finish, or aborted
      (void)fd.close();
      errno = error;
      return platform::FileDescriptor(-1);
    }
    if (opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
      return fd;
    }
  }
  errno = EBUSY;
  return platform::FileDescriptor(-1);
}

// A transfer's staging file, open and locked, with its folder and size.
struct StagingFile {
  platform::PrivateDirectory directory;
  std::string name;
  platform::FileDescriptor file;
  std::int64_t size = 0;
};

std::string stagingError(const std::string& name, int error);

// The staging file of a transfer, or the sentence that says why not.
std::variant<StagingFile, std::string> openStagingFile(const std::string& transferId, int access) {
  auto staging = zipTempDirectory();
  if (!staging.directory) {
    return staging.error;
  }
  std::string name = stagingName(transferId);
  auto file = openStaging(*staging.directory, name, access);
  struct stat info {};
  if (file.get() < 0 || ::fstat(file.get(), &info) != 0) {
    return stagingError(name, errno);
  }
  return StagingFile{std::move(*staging.directory), std::move(name), std::move(file),
                     static_cast<std::int64_t>(info.st_size)};
}

std::string stagingError(const std::string& name, int error) {
  return platform::describeError("Could not open the ZIP staging file \"" + name + "\"", error);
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
  const std::string name = stagingName(*id);
  (void)::unlinkat(staging.directory->fd.get(), name.c_str(), 0);
  // The folder is private, so the file may have the mode of any file the user
  // saves (the umask applies): it keeps that mode when it moves to Downloads.
  platform::FileDescriptor file(::openat(staging.directory->fd.get(), name.c_str(),
                                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                         0666));
  if (file.get() < 0) {
    return fail(context, texts::kCouldNotCreateStaging);
  }
  succeed(context);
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
  const auto opened = openStagingFile(*id, O_WRONLY);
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
  if (!pwriteAll(staging.file.get(), *bytes, size)) {
    const int error = errno;
    // A chunk that did not land whole must not land at all, so the client
    // can send it again at the same offset. If even this fails, that chunk's
    // offset check reports the size the file was left at.
    [[maybe_unused]] const int truncated = ::ftruncate(staging.file.get(), size);
    return fail(context,
                platform::describeError(
                    "Could not write the ZIP staging file \"" + staging.name + "\"", error));
  }
  succeed(context, {{"written", static_cast<std::int64_t>(bytes->size())}});
}

void finishZip(const nlohmann::json& message, ExtensionContext& context) {
  const auto id = zipTransferID(message);
  if (!id) {
    return fail(context, texts::kInvalidTransferId);
  }
  // Held locked until the archive has its place, so no chunk lands in it
  // half-way through.
  const auto opened = openStagingFile(*id, O_RDONLY);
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
  const auto placed =
      placeFile({staging.file.get(), staging.directory.path / staging.name}, placement);
  if (!placed.savedPath) {
    return fail(context, placed.error);
  }
  if (placed.copied) {
    (void)::unlinkat(staging.directory.fd.get(), staging.name.c_str(), 0);
  }
  succeed(context, {{"filename", joinedPath(components)},
                    {"savedPath", placed.savedPath->string()},
                    {"bytes", actual}});
}

void abortZip(const nlohmann::json& message, ExtensionContext& context) {
  if (const auto id = zipTransferID(message)) {
    if (const auto staging = zipTempDirectory(); staging.directory) {
      (void)::unlinkat(staging.directory->fd.get(), stagingName(*id).c_str(), 0);
    }
  }
  succeed(context);
}

}  // namespace kuv::extension
