#include "veltor_agent/channels.hpp"

#include <utility>

#include "veltor_agent/ctl.hpp"
#include "veltor_agent/input_channel.hpp"
#include "veltor_agent/sync.hpp"

namespace veltor_agent::session {
namespace {

class UnattendedChannel final : public ChannelHandler {
public:
    UnattendedChannel(std::string label, std::function<bool(const agents::Role&)> wanted)
        : label_(std::move(label)), wanted_(std::move(wanted)) {}

    std::string_view label() const override { return label_; }
    bool wanted(const agents::Role& role) const override { return wanted_(role); }
    std::unique_ptr<ChannelAttachment> attach(ChannelContext) const override { return nullptr; }

private:
    const std::string label_;
    const std::function<bool(const agents::Role&)> wanted_;
};

}  // namespace

std::shared_ptr<const ChannelHandler> unattended_channel(std::string label,
                                                         std::function<bool(const agents::Role&)> wanted) {
    return std::make_shared<UnattendedChannel>(std::move(label), std::move(wanted));
}

ChannelHandlers standard_channels() {
    return {
        input_channel(),
        sync::sync_channel(),
        ctl::channel_handler(),
    };
}

}  // namespace veltor_agent::session
