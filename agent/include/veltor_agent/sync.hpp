// The "sync" channel of a person's session: files sent by the viewer land in
// the download folder, and the clipboard text is kept in step both ways.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "veltor/channel.hpp"
#include "veltor_agent/session/session.hpp"

namespace veltor_agent::platform {
class Clipboard;
namespace webrtc {
class DataChannel;
}  // namespace webrtc
}  // namespace veltor_agent::platform

namespace veltor_agent::sync {

// --- Where uploads go -------------------------------------------------------

// "VELTORA_DOWNLOAD_DIR" when set and valid UTF-8, unchanged (the empty value
// is the current directory); else "Downloads/Veltora" in home_dir(). Read at
// every call; creates nothing.
std::filesystem::path download_dir();

// download_dir() as people are shown it: "~" for the home directory itself,
// "~/rest" for a folder inside it (compared component by component), else
// the whole path; as UTF-8 with invalid bytes replaced.
std::string display_download_dir();

// The largest accepted upload: "VELTORA_MAX_FILE_MB" MiB (decimal digits with
// an optional leading "+"), else 4096 MiB. A byte count past 64 bits means no
// limit. Read at every call.
std::uint64_t max_file_bytes();

// A safe single file name made from the name the viewer gave.
std::string sanitize_name(std::string_view name);

// The path plus ".part".
std::filesystem::path part_path(const std::filesystem::path& path);

// A free path for `name` in `dir`: the name itself, else "stem (n).ext" for
// the first free n up to 9999, else "stem-<8 hex digits>.ext". A name counts
// as taken when it or its ".part" exists.
std::filesystem::path unique_path(const std::filesystem::path& dir, std::string_view name);

// The number of characters (Unicode scalar values) of UTF-8 text.
std::size_t char_count(std::string_view text);

// --- Messages ---------------------------------------------------------------

// The viewer's messages.
struct Clip {
    std::string text;
    bool operator==(const Clip&) const = default;
};
struct Start {
    std::uint32_t id = 0;
    std::string name;
    std::uint64_t size = 0;
    bool operator==(const Start&) const = default;
};
struct End {
    std::uint32_t id = 0;
    bool operator==(const End&) const = default;
};
struct Cancel {
    std::uint32_t id = 0;
    bool operator==(const Cancel&) const = default;
};
using In = std::variant<Clip, Start, End, Cancel>;

// A text message of the viewer, or nothing when it is not one of the four
// messages exactly: not JSON, an unknown "t", a field missing, repeated or
// of the wrong type, a number with a sign, a fraction or an exponent or out
// of range. Keys that a message does not name are ignored. The array form
// (the tag, then the fields in order) reads as the object does.
std::optional<In> parse_in(std::string_view text);

// The host's messages, written as compact JSON with "t" first and the other
// keys in this order; an absent optional key is left out.
struct Progress {
    std::uint32_t id = 0;
    std::uint64_t bytes = 0;
};
struct Done {
    std::uint32_t id = 0;
    bool ok = false;
    std::optional<std::uint64_t> bytes;
    std::optional<std::string> name;
    std::optional<std::string> dir;
    std::optional<std::string> error;
};
std::string to_json(const Clip& clip);
std::string to_json(const Progress& progress);
std::string to_json(const Done& done);

// --- The upload receiver ----------------------------------------------------

// Viewer texts on their way to the clipboard exchange. `send` is false once
// the exchange has ended (or never began); the text is then dropped.
using ClipSink = std::function<bool(std::string text)>;

// The texts of the answers to the viewer; sending never fails as far as the
// receiver is concerned.
using ReplySink = std::function<void(std::string json)>;

// One upload in progress: its ".part" file open for writing.
struct Transfer {
    std::filesystem::path part;
    std::filesystem::path dest;
    int fd = -1;
    std::uint64_t size = 0;
    std::uint64_t received = 0;
    std::uint64_t last_progress = 0;
};

// The receiving end of one "sync" channel. handle() takes the channel's
// messages one at a time, in order, and finishes each (file work and answer
// included) before it returns; abort_all() may run on another thread at the
// same time.
class Receiver {
public:
    // At most this many uploads are open at once.
    static constexpr std::size_t kMaxTransfers = 4;
    // Progress is reported after each further MiB written.
    static constexpr std::uint64_t kProgressStep = 1024 * 1024;
    // The longest clipboard text taken from the viewer, in characters.
    static constexpr std::size_t kMaxClipChars = 1'000'000;

    Receiver(ReplySink reply, ClipSink clip);
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // One message: `text` tells a text message from a binary one.
    void handle(std::span<const std::uint8_t> message, bool text, bool clipboard_on);

    // The channel has closed: every open upload ends and its ".part" goes.
    void abort_all();

    // The writes of transfer `id` fell too far behind what arrived for it:
    // it ends as a failed write.
    void overrun(std::uint32_t id, std::string_view why);

    // The number of open uploads.
    std::size_t open_transfers() const;

private:
    void start(const Start& start);
    void chunk(std::uint32_t id, std::span<const std::uint8_t> data);
    void finish(std::uint32_t id);
    void cancel(std::uint32_t id);
    void fail(std::uint32_t id, std::string error);
    void reply(std::string json) const;

    ReplySink reply_;
    ClipSink clip_;
    mutable std::mutex mutex_;
    std::map<std::uint32_t, Transfer> transfers_;
    bool closed_ = false;  // abort_all() has run: no upload may open any more
};

// --- The clipboard exchange -------------------------------------------------

// Hands the host's clipboard texts to the viewer; false once the viewer side
// is gone for good, which ends the exchange.
using ClipOut = std::function<bool(std::string text)>;

struct ClipboardThreadOptions {
    // Opens the system clipboard (the platform's own when empty); on failure
    // null, with the reason in `error`.
    std::function<std::unique_ptr<platform::Clipboard>(std::string& error)> open;
    // Waits between two passes: kClipboardPass, or less when the session is
    // released meanwhile, when empty.
    std::function<void()> between_passes;
};

// How often the clipboard is looked at.
inline constexpr std::chrono::milliseconds kClipboardPass{300};

// Starts the thread "veltor-clipboard" that keeps the host's clipboard and the
// viewer's in step until `released` is ready: it writes the viewer's texts
// arriving on `in` to the clipboard and hands each new clipboard text of at
// most Receiver::kMaxClipChars characters to `out`, never echoing a text
// back. The thread is never joined: it ends by itself at the start of the
// first pass after the release, when the clipboard cannot be opened, or when
// `out` refuses a text; with it goes `in`, so that later viewer texts are
// refused. False when the thread could not be started.
bool spawn_clipboard_thread(veltor::OneShotReceiver<bool> released, veltor::Receiver<std::string> in, ClipOut out,
                            ClipboardThreadOptions options = {});

// --- The channel ------------------------------------------------------------

// How far the writes of one channel may fall behind the chunks that arrived
// before the upload they belong to fails. The WebRTC stack hands the channel
// its messages as fast as the network brings them, whatever the receiver has
// written so far, so this is the bound on what an upload holds in memory.
inline constexpr std::size_t kUnwrittenWindow = 16 * 1024 * 1024;

struct AttachOptions {
    ClipboardThreadOptions clipboard;
    std::size_t unwritten_window = kUnwrittenWindow;
};

// Serves a person's "sync" channel from now on: uploads go to the download
// folder and, unless "VELTORA_CLIPBOARD" is exactly "off", the clipboard
// exchange runs until `released` is ready. The channel's messages are handled
// one at a time, in order, on a thread of the channel's own ("veltor-sync"),
// so that file work never holds up the stack; when the channel closes every
// unfinished upload's ".part" file goes.
void attach(const std::shared_ptr<platform::webrtc::DataChannel>& channel, veltor::OneShotReceiver<bool> released,
            AttachOptions options = {});

// "sync" for every session; served (attach()) for a person who holds the
// files scope, while an agent's, or one without the scope, is left with
// nothing attached and its messages ignored.
std::shared_ptr<const session::ChannelHandler> sync_channel(AttachOptions options = {});

}  // namespace veltor_agent::sync
