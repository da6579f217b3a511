// Peer-supplied text on its way into a log line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veltor {

// Longest peer text, in input bytes, that a log line quotes in full.
inline constexpr std::size_t kLoggableBytes = 200;

// `text` made safe for one log line: control characters (C0, DEL, C1), the
// Unicode line and paragraph separators and bytes that are not UTF-8 are
// written as escapes, a backslash is doubled so that no escape can be forged,
// and text beyond `limit` bytes is cut at a character boundary and replaced by
// "..." and the count of bytes left out. A newline sent by a peer can
// therefore never start a log line of its own.
std::string loggable(std::string_view text, std::size_t limit = kLoggableBytes);

}  // namespace veltor
