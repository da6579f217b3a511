// A person's "sync" channel: its messages go, in order, to the upload
// receiver on a thread of their own, and the clipboard exchange talks to the
// viewer through it.
#include <utility>

#include "platform/data_channel.hpp"
#include "sync/pump.hpp"
#include "veltor/env.hpp"
#include "veltor_agent/sync.hpp"

namespace veltor_agent::sync {
namespace {

namespace webrtc = platform::webrtc;

bool clipboard_exchange_on() {
    const auto value = veltor::env::text("VELTORA_CLIPBOARD");
    return !(value && *value == "off");
}

class SyncChannel final : public session::ChannelHandler {
public:
    explicit SyncChannel(AttachOptions options) : options_(std::move(options)) {}

    std::string_view label() const override { return "sync"; }

    // The channel is part of every session; what it serves depends on the role.
    bool wanted(const agents::Role&) const override { return true; }

    std::unique_ptr<session::ChannelAttachment> attach(session::ChannelContext context) const override {
        const agents::Role& role = context.role;
        if (role.cred || !role.scopes.files) return nullptr;
        // The clipboard thread ends on the session's release, the rest with
        // the channel.
        auto released = std::make_unique<session::ReleaseSignal>();
        sync::attach(context.channel, released->released(), options_);
        return released;
    }

private:
    const AttachOptions options_;
};

}  // namespace

void attach(const std::shared_ptr<webrtc::DataChannel>& channel, veltor::OneShotReceiver<bool> released,
            AttachOptions options) {
    const bool clipboard_on = clipboard_exchange_on();
    // Without the exchange the receiving end goes at once, and the viewer's
    // texts are refused.
    auto [clips, clips_in] = veltor::channel<std::string>();
    // The handlers hold the channel they answer on; the peer connection lets
    // go of them when it closes. A channel closing or closed takes nothing,
    // and the answer is lost.
    auto receiver = std::make_shared<Receiver>(
        [channel](std::string json) { (void)channel->send_text(json); },
        [clips = std::move(clips)](std::string text) {
            return clips.try_send(std::move(text)) == veltor::SendResult::Sent;
        });

    if (clipboard_on) {
        const bool started = spawn_clipboard_thread(
            std::move(released), std::move(clips_in),
            [channel](std::string text) {
                (void)channel->send_text(to_json(Clip{std::move(text)}));
                return true;
            },
            std::move(options.clipboard));
        (void)started;  // without the thread, viewer texts are refused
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

std::shared_ptr<const session::ChannelHandler> sync_channel(AttachOptions options) {
    return std::make_shared<SyncChannel>(std::move(options));
}

}  // namespace veltor_agent::sync
