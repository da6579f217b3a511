// How "ctl" joins an agent's session: the channel's handlers, and the
// session's list of channels.
#include "ctl/channel.hpp"
#include "platform/data_channel.hpp"
#include "veltor_agent/ctl.hpp"

namespace veltor_agent::ctl {
namespace {

namespace webrtc = platform::webrtc;

class CtlChannel final : public session::ChannelHandler {
public:
    std::string_view label() const override { return "ctl"; }

    bool wanted(const agents::Role& role) const override { return role.cred.has_value(); }

    std::unique_ptr<session::ChannelAttachment> attach(session::ChannelContext context) const override {
        // The session's release destroys the signal, which sets `ctl_stop`.
        auto stop = std::make_unique<session::ReleaseSignal>();
        ctl::attach(std::move(context), stop->setter());
        return stop;
    }
};

}  // namespace

void attach(session::ChannelContext context, veltor::OneShotSender<bool> cancel) {
    ignore_write_signals();
    const std::shared_ptr<webrtc::DataChannel> channel = context.channel;
    auto ctx = std::make_shared<const Ctx>(Ctx{std::move(context.role), channel, std::move(context.outgoing),
                                               context.session_no, context.config, cancel.subscribe(),
                                               std::move(context.runtime)});
    channel->on_close([cancel = std::move(cancel)] { (void)cancel.set(true); });
    channel->on_message([handler = MessageHandler(std::move(ctx))](const webrtc::DataMessage& message) {
        handler(message.bytes, message.text);
    });
}

std::shared_ptr<const session::ChannelHandler> channel_handler() { return std::make_shared<CtlChannel>(); }

}  // namespace veltor_agent::ctl
