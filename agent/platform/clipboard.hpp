// The system clipboard's plain text: read it, replace it. The clipboard
// exchange of a person's session and the agents' clipboard operations use
// this interface only; the X11 layer serves it in clipboard_x11.cpp.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "veltor/error.hpp"

namespace veltor_agent::platform {

// Why the clipboard could not be used.
enum class ClipboardFault {
    NotAvailable,  // nothing on the clipboard, or nothing that is text
    NotSupported,  // this system offers no clipboard to the process
    Occupied,      // held by another party that does not answer
    Conversion,    // the content could not be turned into text, or the text into what is asked for
    Other,
};

struct ClipboardError {
    ClipboardFault fault = ClipboardFault::Other;
    // The system's own description; only shown for ClipboardFault::Other.
    std::string detail;

    // The text that people and agents are shown for this failure.
    std::string text() const;
    bool operator==(const ClipboardError&) const = default;
};

template <typename T>
using ClipboardResult = veltor::Result<T, ClipboardError>;

// A handle to the system clipboard. Handles may be used from any thread, and
// several at once; the last writer wins. Text written through a handle stays
// on the clipboard after the handle is gone, until someone else replaces it.
class Clipboard {
public:
    virtual ~Clipboard() = default;
    // The clipboard's plain text, as UTF-8. NotAvailable when it holds no text.
    virtual ClipboardResult<std::string> read_text() = 0;
    // Replaces the whole clipboard content by `text` (UTF-8).
    virtual ClipboardResult<void> write_text(std::string text) = 0;
};

// How long the clipboard may keep a caller waiting. Another program holding
// the clipboard has to answer each step of a transfer within `answer`; a whole
// read or write takes at most `whole`.
struct ClipboardDeadlines {
    std::chrono::milliseconds answer{1'000};
    std::chrono::milliseconds whole{10'000};
};

// A handle to this system's clipboard (on Linux the CLIPBOARD selection of the
// X display that DISPLAY names). NotSupported when there is none.
ClipboardResult<std::unique_ptr<Clipboard>> open_clipboard(const ClipboardDeadlines& deadlines = {});

}  // namespace veltor_agent::platform
