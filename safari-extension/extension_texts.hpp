/*
 * Holds failure sentences, default names and notices as compile-time string views. Some are
 * complete; others are fragments that the caller joins around a value known only at run time, so
 * their spaces and punctuation belong to the finished sentence. Being inline, each constant is one
 * object shared by the sources that include this header.
 */
#pragma once

#include <string_view>

// Every sentence the extension's native side says to the extension's scripts,
// in one place.
namespace kuv::extension::texts {

// Answers a body that parses to no message; the connection stays open and the next frame is read
// as usual.
inline constexpr std::string_view kInvalidMessage = "Invalid Safari native message.";
inline constexpr std::string_view kUnsupportedAction = "Unsupported Safari native action: ";
inline constexpr std::string_view kReplyTooLarge = "KUV reply is too large for the browser.";
// Sent when a message needed the other program but passOn returned, and by downloadImage when the
// services have no HTTP requester.
inline constexpr std::string_view kHelperMissing =
    "KUV Extension could not start its network helper.";

inline constexpr std::string_view kInvalidTransferId = "Invalid ZIP transfer ID.";
inline constexpr std::string_view kInvalidChunk = "Invalid ZIP chunk.";
inline constexpr std::string_view kCouldNotCreateStaging = "Could not create ZIP staging file.";
// Joined with kGotMiddle and kMismatchEnd around two numbers: 4096 expected and 8192 received
// reads "ZIP chunk offset mismatch (expected 4096, got 8192)." The size text below fits the same
// two pieces.
inline constexpr std::string_view kOffsetMismatchBegin = "ZIP chunk offset mismatch (expected ";
inline constexpr std::string_view kSizeMismatchBegin = "ZIP size verification failed (expected ";
inline constexpr std::string_view kGotMiddle = ", got ";
inline constexpr std::string_view kMismatchEnd = ").";
inline constexpr std::string_view kInvalidZipFilename = "Invalid ZIP filename.";
inline constexpr std::string_view kDownloadsUnavailable = "Downloads folder is unavailable.";
inline constexpr std::string_view kDefaultZipName = "KUV-images.zip";
inline constexpr std::string_view kNoSpaceForArchive =
    "There is not enough free space to receive the ZIP archive.";
inline constexpr std::string_view kTransferBusy = "Another KUV transfer is using this ZIP archive.";
// The quotation mark opened here is closed by kNoSpaceInDownloadsEnd, so the file name goes
// between them without quotes of its own.
inline constexpr std::string_view kNoSpaceInDownloadsBegin =
    "There is not enough free space in the Downloads folder to save \"";
inline constexpr std::string_view kNoSpaceInDownloadsEnd = "\".";
inline constexpr std::string_view kNameTooLong =
    "The file name is too long to be saved in the Downloads folder.";

inline constexpr std::string_view kInvalidImageUrl = "Invalid image URL.";
// finishDownload adds the status and a full stop for any status outside 200 to 299, so 404 reads
// "Image server returned HTTP 404."
inline constexpr std::string_view kImageHttpStatusBegin = "Image server returned HTTP ";
inline constexpr std::string_view kNoImageData = "Safari did not receive image data.";
inline constexpr std::string_view kInvalidImageFilename = "Invalid image filename.";
// Used when neither the message nor the response nor the URL yields a name; it then passes through
// safeRelativePath like any wished name.
inline constexpr std::string_view kDefaultImageName = "image";
inline constexpr std::string_view kNoSpaceForImage =
    "There is not enough free space to save the image.";
inline constexpr std::string_view kImageOnPrivateNetwork =
    "KUV does not fetch an image from this computer or the local network for a page on the "
    "internet.";
// The port is checked before the address, so ports 18766 and 18767 give this text even for a page
// that may reach the local network.
inline constexpr std::string_view kImageOnBridgePort =
    "KUV does not fetch an image from its own browser bridge.";

inline constexpr std::string_view kHelperVersion = "2.0";
inline constexpr std::string_view kProtocolVersion = "kuv-prepared-job-v1";
inline constexpr std::string_view kBootstrapUnavailable =
    "KUV native bridge bootstrap unavailable.";
inline constexpr std::string_view kNotRunning =
    "KUV is not running or its browser bridge is unavailable.";
inline constexpr std::string_view kHandshakeFailed = "KUV browser bridge handshake failed.";
inline constexpr std::string_view kUsesEmbeddedBridge =
    "Safari uses the embedded native KUV bridge.";
inline constexpr std::string_view kInvalidBridgePath = "Invalid KUV bridge path.";
inline constexpr std::string_view kInvalidBridgeMethod = "Invalid KUV bridge method.";
inline constexpr std::string_view kCouldNotEncode = "Could not encode KUV bridge request.";
inline constexpr std::string_view kServiceNotResponding =
    "KUV internal browser service is not responding.";

// Not for the scripts: the one line for a person who runs the host in a
// shell, where it would otherwise wait in silence.
inline constexpr std::string_view kStartedAtTerminal =
    "a browser starts this program for the KUV extension and talks to it on standard input; "
    "to let your browsers find it, run kuv-register (kuv-register --check shows what they "
    "find). Ctrl-D ends it.";

inline constexpr std::string_view kDefaultNotificationTitle = "KUV Images";
inline constexpr std::string_view kDefaultNotificationBody = "Download completed.";
#ifdef __APPLE__
// Both branches define the same name, so code that uses it needs no platform test.
inline constexpr std::string_view kNotificationsDisabled =
    "Notifications are disabled for KUV in macOS Settings.";
#else
// The desktop has no permission of its own for KUV: notifications are off
// when its notification settings (or the lack of a notification service)
// say so.
inline constexpr std::string_view kNotificationsDisabled =
    "Notifications are disabled for KUV in the desktop's notification settings.";
#endif
// A notification's texts travel as C strings, which end at the first NUL: the
// rest would silently go missing.
inline constexpr std::string_view kNotificationTextHasNul =
    "KUV cannot show a notification whose title or message contains a NUL character.";
inline constexpr std::string_view kNotificationPermissionDenied =
    "Notification permission was not granted.";

}  // namespace kuv::extension::texts
