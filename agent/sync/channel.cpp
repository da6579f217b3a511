// A person's "sync" channel: its messages go, in order, to the upload
// receiver on a thread of their own, and the clipboard exchange talks to the
// viewer through it.
#include <utility>

#include "platform/webrtc.hpp"
#include "sync/pump.hpp"
#include "veltor_agent/files.hpp"
#include "veltor_agent/sync.hpp"

namespace veltor_agent::sync {
namespace {

namespace webrtc = platform::webrtc;

bool clipboard_exchange_on() {
    const auto value = files::env_text("VELTORA_CLIPBOARD");
    return !(value && *value == "off");
}

}  // namespace

void attach(const std::shared_ptr<webrtc::DataChannel>& channel, std::shared_ptr<std::atomic<bool>> released,
            AttachOptions options) {
    const bool clipboard_on = clipboard_exchange_on();
    auto clips = std::make_shared<ClipQueue>();
    // The handlers hold the channel they answer on; the peer connection lets
    // go of them when it closes. A channel closing or closed takes nothing,
    // and the answer is lost.
    auto receiver = std::make_shared<Receiver>(
        [channel](std::string json) { (void)channel->send_text(json); },
        [clips](std::string text) { return clips->push(std::move(text)); });

    if (clipboard_on) {
        const bool started = spawn_clipboard_thread(
            std::move(released), clips,
            [channel](std::string text) {
                (void)channel->send_text(to_json(Clip{std::move(text)}));
                return true;
            },
            std::move(options.clipboard));
        (void)started;  // without the thread, viewer texts are dropped
    } else {
        clips->close();
    }

    auto pump = std::make_shared<Pump>(
        Pump::Handlers{[receiver, clipboard_on](const webrtc::DataMessage& message) {
                           receiver->handle(message.bytes, message.text, clipboard_on);
                       },
                       [receiver](std::uint32_t id, const std::string& why) { receiver->overrun(id, why); },
                       [receiver] { receiver->abort_all(); }},
        options.unwritten_window);
    channel->on_message([pump](webrtc::DataMessage message) { pump->push(std::move(message)); });
    channel->on_close([pump] { pump->close(); });
}

}  // namespace veltor_agent::sync
