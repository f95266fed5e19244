#pragma once

#include <string_view>

// Every sentence the extension's native side says to the extension's scripts,
// in one place.
namespace kuv::extension::texts {

inline constexpr std::string_view kInvalidMessage = "Invalid Safari native message.";
inline constexpr std::string_view kUnsupportedAction = "Unsupported Safari native action: ";
inline constexpr std::string_view kReplyTooLarge = "KUV reply is too large for the browser.";
inline constexpr std::string_view kHelperMissing =
    "KUV Extension could not start its network helper.";

inline constexpr std::string_view kInvalidTransferId = "Invalid ZIP transfer ID.";
inline constexpr std::string_view kInvalidChunk = "Invalid ZIP chunk.";
inline constexpr std::string_view kCouldNotCreateStaging = "Could not create ZIP staging file.";
inline constexpr std::string_view kOffsetMismatchBegin = "ZIP chunk offset mismatch (expected ";
inline constexpr std::string_view kSizeMismatchBegin = "ZIP size verification failed (expected ";
inline constexpr std::string_view kGotMiddle = ", got ";
inline constexpr std::string_view kMismatchEnd = ").";
inline constexpr std::string_view kInvalidZipFilename = "Invalid ZIP filename.";
inline constexpr std::string_view kDownloadsUnavailable = "Downloads folder is unavailable.";
inline constexpr std::string_view kDefaultZipName = "KUV-images.zip";

inline constexpr std::string_view kInvalidImageUrl = "Invalid image URL.";
inline constexpr std::string_view kImageHttpStatusBegin = "Image server returned HTTP ";
inline constexpr std::string_view kNoImageData = "Safari did not receive image data.";
inline constexpr std::string_view kInvalidImageFilename = "Invalid image filename.";
inline constexpr std::string_view kDefaultImageName = "image";

}  // namespace kuv::extension::texts
