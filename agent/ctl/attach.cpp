// How "ctl" joins an agent's session: the channel's handlers, and the
// session's list of channels.
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "ctl/channel.hpp"
#include "platform/webrtc.hpp"
#include "veltor_agent/ctl.hpp"

namespace veltor_agent::ctl {
namespace {

namespace asio = boost::asio;
namespace webrtc = platform::webrtc;

// The data channel as the request tasks send on it.
class DataChannelLink final : public Link {
public:
    explicit DataChannelLink(std::shared_ptr<webrtc::DataChannel> channel) : channel_(std::move(channel)) {}
    bool send(std::span<const std::uint8_t> frame) override { return channel_->send(frame).ok(); }

private:
    std::shared_ptr<webrtc::DataChannel> channel_;
};

class CtlChannel final : public session::ChannelHandler {
public:
    std::string_view label() const override { return "ctl"; }

    bool wanted(const agents::Role& role) const override { return role.cred.has_value(); }

    std::unique_ptr<session::ChannelAttachment> attach(session::ChannelContext context) const override {
        ctl::attach(std::move(context.channel), std::move(context.role), context.session_no, context.config,
                    std::move(context.outgoing), std::move(context.cancel), runtime_under(context.executor, std::move(context.blocking)));
        // The session's release sets the cancel signal; nothing else to do.
        return nullptr;
    }
};

}  // namespace

Runtime runtime_under(const asio::any_io_executor& session_executor, std::shared_ptr<BlockingPool> blocking) {
    // A session runs on a strand (of the host task's strand); its requests
    // must run beside it on the runtime, not one after another on it.
    asio::any_io_executor executor = session_executor;
    for (;;) {
        if (const auto* any = executor.target<asio::strand<asio::any_io_executor>>()) {
            executor = any->get_inner_executor();
        } else if (const auto* io = executor.target<asio::strand<asio::io_context::executor_type>>()) {
            executor = io->get_inner_executor();
        } else {
            break;
        }
    }
    return Runtime{std::move(executor), std::move(blocking)};
}

void attach(std::shared_ptr<webrtc::DataChannel> channel, agents::Role role, std::uint64_t session_no,
            pipeline::PipelineConfig cfg, session::OutgoingSender outgoing, veltor::OneShotSender<bool> cancel,
            Runtime runtime) {
    ignore_write_signals();
    auto ctx = std::make_shared<const Ctx>(Ctx{std::move(role), std::make_shared<DataChannelLink>(channel),
                                               std::move(outgoing), session_no, cfg, cancel.subscribe(),
                                               std::move(runtime)});
    channel->on_close([cancel = std::move(cancel)] { (void)cancel.set(true); });
    channel->on_message([handler = MessageHandler(std::move(ctx))](const webrtc::DataMessage& message) {
        handler(message.bytes, message.text);
    });
}

std::shared_ptr<const session::ChannelHandler> channel_handler() { return std::make_shared<CtlChannel>(); }

}  // namespace veltor_agent::ctl
