// The codes of the control channel's failure replies ("code" beside "error"
// and "ok": false). Agents act on the code, people read the text, so a code
// is written here once and never reworded.
#pragma once

#include <string_view>

namespace veltor_agent::ctl::codes {

// The request is malformed: not JSON, a required key missing or of the wrong
// kind, a text message instead of frames.
inline constexpr std::string_view kBadRequest = "bad_request";
inline constexpr std::string_view kTooLarge = "too_large";
inline constexpr std::string_view kUnknownOp = "unknown_op";
// The credential lacks the operation's scope, or no longer holds at all.
inline constexpr std::string_view kScope = "scope";
inline constexpr std::string_view kRevoked = "revoked";
// A path or command the host refuses whatever the scopes.
inline constexpr std::string_view kDenied = "denied";
// File-system and process errors by their kind; "io" for every other kind.
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kPermission = "permission";
inline constexpr std::string_view kExists = "exists";
inline constexpr std::string_view kIsDir = "is_dir";
inline constexpr std::string_view kIo = "io";
// A command that could not start, or whose session ended first.
inline constexpr std::string_view kSpawn = "spawn";
inline constexpr std::string_view kCancelled = "cancelled";
// The screen or the clipboard failed.
inline constexpr std::string_view kCapture = "capture";
inline constexpr std::string_view kClipboard = "clipboard";

}  // namespace veltor_agent::ctl::codes
