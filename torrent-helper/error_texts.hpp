#pragma once

// Every text that kuv-torrent reports on its own account. Texts that come from
// the engine, libcurl or the operating system are passed through unchanged.
namespace kuv::torrent::texts {

inline constexpr const char* kSourceAndDirRequired = "--source and --dir are required";
inline constexpr const char* kNegativeRateLimit = "torrent rate limits cannot be negative";
inline constexpr const char* kSeedOnlyNeedsUpload =
    "seed-only mode requires torrent uploading to be enabled";
inline constexpr const char* kCreateClient = "create torrent client: ";
inline constexpr const char* kMetadataNotLoaded = "torrent metadata could not be loaded";
inline constexpr const char* kDownloadMetadata = "download .torrent metadata: ";
inline constexpr const char* kDownloadMetadataHttp = "download .torrent metadata: HTTP ";
inline constexpr const char* kMetadataEmptyOrTooLarge =
    "the .torrent metadata file is empty or too large";
// "not enough free space in <dir>: 4.0 MiB needed, 8.0 KiB more than is
// free": the download does not fit, and nothing of it was written. The
// shortfall, not the free space, since both sizes can round to one figure.
inline constexpr const char* kNoRoomBegin = "not enough free space in ";
inline constexpr const char* kNoRoomNeeded = " needed, ";
inline constexpr const char* kNoRoomShort = " more than is free";

// Stages and event types of the event stream.
inline constexpr const char* kStageSearching = "Searching DHT, PEX, and trackers";
inline constexpr const char* kStageDownloading = "Downloading torrent";
inline constexpr const char* kStageVerifying = "Verifying completed torrent data for seeding";
inline constexpr const char* kStageSeeding = "Seeding";

}  // namespace kuv::torrent::texts
