// The clipboard exchange of a person's session: a thread that polls the
// host's clipboard, writes the viewer's texts into it and hands the host's
// new texts to the viewer, with one "last text" keeping either side from
// getting its own text back.
#include <system_error>
#include <thread>
#include <utility>

#include "platform/clipboard.hpp"
#include "veltor/log.hpp"
#include "veltor_agent/platform/thread_name.hpp"
#include "veltor_agent/sync.hpp"

namespace veltor_agent::sync {
namespace {

std::unique_ptr<platform::Clipboard> open_system_clipboard(std::string& error) {
    auto opened = platform::open_clipboard();
    if (!opened) {
        error = opened.error().text();
        return nullptr;
    }
    return std::move(*opened);
}

struct Exchange {
    veltor::OneShotReceiver<bool> released;
    veltor::Receiver<std::string> in;
    ClipOut out;
    ClipboardThreadOptions options;

    void run() {
        std::string error;
        const std::unique_ptr<platform::Clipboard> clipboard = options.open(error);
        if (!clipboard) {
            veltor::log::get("veltor_agent::sync")->warn("clipboard unavailable: {}", error);
            return;
        }
        // What is on the clipboard when the session starts stays with the host.
        auto first = clipboard->read_text();
        std::string last = first ? std::move(*first) : std::string();
        while (!released.ready()) {
            while (auto text = in.try_receive()) {
                if (*text == last) continue;
                // A text that cannot be written is dropped; the last text stays.
                if (clipboard->write_text(*text)) last = std::move(*text);
            }
            auto now = clipboard->read_text();
            if (now && *now != last && char_count(*now) <= Receiver::kMaxClipChars) {
                last = *now;
                if (!out(std::move(*now))) break;
            }
            options.between_passes();
        }
    }
};

}  // namespace

bool spawn_clipboard_thread(veltor::OneShotReceiver<bool> released, veltor::Receiver<std::string> in, ClipOut out,
                            ClipboardThreadOptions options) {
    if (!options.open) options.open = open_system_clipboard;
    if (!options.between_passes) {
        options.between_passes = [released] { (void)released.wait_for(kClipboardPass); };
    }
    auto exchange = std::make_shared<Exchange>(Exchange{std::move(released), std::move(in), std::move(out),
                                                        std::move(options)});
    try {
        // Detached: it ends by itself within one pass of the session's release
        // and owns everything it uses, so nobody needs to wait for it.
        std::thread([exchange] {
            platform::name_this_thread("veltor-clipboard");
            exchange->run();
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

}  // namespace veltor_agent::sync
