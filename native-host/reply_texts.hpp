#pragma once

#include <string_view>

// Every sentence kuv-native-host sends to the browser extension, in one place
// so that all handlers say the same thing the same way.
namespace kuv::host::texts {

// Decoding and dispatch.
inline constexpr std::string_view kInvalidMessage = "Invalid KUV native message.";
inline constexpr std::string_view kUnknownMessage = "Unknown KUV native message.";

// Browsers drop the connection on replies above 1 MiB; this one stands in.
inline constexpr std::string_view kReplyTooLarge = "KUV reply is too large for the browser.";

// Desktop application state ("wake", "bridge-session", "legacy-api").
inline constexpr std::string_view kNotRunning = "KUV is not running.";
inline constexpr std::string_view kLaunchDisabled =
    "Opening KUV from the browser is disabled in KUV Settings.";
inline constexpr std::string_view kStartedNotReady =
    "KUV started but its internal browser service did not become ready.";
inline constexpr std::string_view kDirectBridgeUnavailable =
    "KUV direct browser bridge is unavailable; using native fallback.";
inline constexpr std::string_view kDirectTokenNotReady =
    "KUV direct browser token is not ready; using native fallback.";

// Relay ("legacy-api").
inline constexpr std::string_view kInvalidBridgePath = "Invalid KUV bridge path.";
inline constexpr std::string_view kInvalidBridgeMethod = "Invalid KUV bridge method.";
inline constexpr std::string_view kServiceNotResponding =
    "KUV internal browser service is not responding.";

// Handshake and jobs ("hello", "prepared-job", "resolve-media").
inline constexpr std::string_view kVersionsMustMatch =
    "KUV Companion and native host versions must match.";
inline constexpr std::string_view kOpenKuvToDownload = "Open KUV to download this media.";
inline constexpr std::string_view kInvalidPreparedJob = "Invalid prepared KUV job.";
inline constexpr std::string_view kPrepareTimedOut = "KUV could not prepare this media in time.";

// Not for the extension: the one line for a person who runs the host in a
// shell, where it would otherwise wait in silence.
inline constexpr std::string_view kStartedAtTerminal =
    "a browser starts this program for the KUV extension and talks to it on standard input; "
    "to let your browsers find it, run kuv-register (kuv-register --check shows what they "
    "find). Ctrl-D ends it.";

}  // namespace kuv::host::texts
