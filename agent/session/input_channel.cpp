#include "veltor_agent/session/input_channel.hpp"

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/data_channel.hpp"
#include "veltor_agent/access/activity.hpp"
#include "veltor_agent/session/input.hpp"

namespace veltor_agent::session {
namespace {

namespace webrtc = platform::webrtc;

// The channel's messages, passed to the input thread when the peer may give
// input. An agent's first accepted message is recorded. The input thread ends
// when the stack lets go of this handler, with the channel.
struct InputMessages {
    input::InputSink sink;
    std::optional<std::string> agent_name;
    std::shared_ptr<std::atomic<bool>> first_input_seen;
    bool may_input = false;

    void operator()(const webrtc::DataMessage& message) const {
        if (!may_input) return;
        const std::string_view payload(reinterpret_cast<const char*>(message.bytes.data()), message.bytes.size());
        auto parsed = input::parse(payload);
        if (!parsed) return;
        if (agent_name && !first_input_seen->exchange(true)) {
            activity::record("agent", *agent_name, "mouse/keyboard input started");
        }
        const std::uint64_t trial = input::start_trial(*parsed);
        sink.send(std::move(*parsed), trial);
    }
};

class InputChannel final : public ChannelHandler {
public:
    explicit InputChannel(input::InjectorFactory make_injector) : make_injector_(std::move(make_injector)) {}

    std::string_view label() const override { return "input"; }

    bool wanted(const agents::Role&) const override { return true; }

    std::unique_ptr<ChannelAttachment> attach(ChannelContext context) const override {
        const agents::Role& role = context.role;
        input::InputSink sink = make_injector_ ? input::spawn_with(make_injector_) : input::spawn();
        context.channel->on_message(InputMessages{std::move(sink),
                                                  role.cred ? std::optional(role.name) : std::nullopt,
                                                  std::make_shared<std::atomic<bool>>(false), role.scopes.input});
        context.channel->on_open([keyframe = context.keyframe] { keyframe->store(true); });
        return nullptr;
    }

private:
    const input::InjectorFactory make_injector_;
};

}  // namespace

std::shared_ptr<const ChannelHandler> input_channel(input::InjectorFactory make_injector) {
    return std::make_shared<InputChannel>(std::move(make_injector));
}

}  // namespace veltor_agent::session
