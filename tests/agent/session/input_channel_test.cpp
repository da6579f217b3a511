// The "input" channel's handler on a fake data channel, with an injector that
// records what it is asked.
#include "veltor_agent/session/input_channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/fake_data_channel.hpp"
#include "agent/session/fake_input_injector.hpp"
#include "test_support.hpp"
#include "veltor_agent/access/activity.hpp"

namespace veltor_agent::session {
namespace {

using veltor_test::FakeDataChannel;
using veltor_test::Recording;
using Ops = std::vector<std::string>;

constexpr const char* kInputStarted = "mouse/keyboard input started";

agents::Role role(std::optional<std::string> agent, bool input) {
    agents::Role out;
    out.name = agent.value_or("");
    out.cred = agent ? std::optional<std::string>("cred-1") : std::nullopt;
    out.scopes = agents::Scopes{true, input, false, false};
    return out;
}

class InputChannelTest : public ::testing::Test {
protected:
    // Attaches "input" for `role` to the fake channel, with the recording
    // injector.
    void attach(const agents::Role& role) {
        const auto handler = input_channel(veltor_test::fake_factory(rec));
        EXPECT_EQ(handler->label(), "input");
        EXPECT_TRUE(handler->wanted(role));
        EXPECT_EQ(handler->attach(ChannelContext{channel, role, 1, outgoing_queue().first, {}, {}, {}, keyframe}),
                  nullptr)
            << "the channel ends with the peer connection, not with the session's release";
    }

    // As the peer connection's close does: the channel closes, then its
    // handlers are let go of.
    void close_connection() {
        channel->close();
        channel->drop_handlers();
    }

    // The "agent" records of `name`, oldest first.
    static Ops agent_records(const std::string& name) {
        Ops out;
        const auto entries = activity::recent(1000);
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            if (it->kind == "agent" && it->origin == name) out.push_back(it->detail);
        }
        return out;
    }

    veltor_test::StateDirFixture state;
    std::shared_ptr<Recording> rec = std::make_shared<Recording>();
    std::shared_ptr<FakeDataChannel> channel = std::make_shared<FakeDataChannel>("input");
    std::shared_ptr<std::atomic<bool>> keyframe = std::make_shared<std::atomic<bool>>(false);
};

// The viewer's messages reach the input thread, in order, only when the peer
// holds the input scope; what is not a message is dropped on the way. The
// input thread ends, releasing the button it holds, once the peer connection
// lets go of the channel's handlers.
TEST_F(InputChannelTest, RoutesTheMessagesOfAPeerWithTheInputScopeUntilTheConnectionLetsGo) {
    const struct {
        const char* name;
        agents::Role role;
        Ops injected;
        Ops records;  // of the agent, if one
    } cases[] = {
        {"person with input", role(std::nullopt, true), {"move 719 449", "button left down", "button left up"}, {}},
        {"person without input", role(std::nullopt, false), {}, {}},
        {"agent with input", role("bot", true), {"move 719 449", "button left down", "button left up"},
         {kInputStarted}},
        {"agent without input", role("bot", false), {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        veltor_test::StateDirFixture own_state;
        rec = std::make_shared<Recording>();
        channel = std::make_shared<FakeDataChannel>("input");
        attach(c.role);
        channel->open();
        for (const char* refused : {"not json", R"({"t":"zz"})", R"({"t":"mm","x":"left","y":0})", R"([])"}) {
            channel->deliver_text(refused);
        }
        channel->deliver_text(R"({"t":"mm","x":0.5,"y":0.5})");
        channel->deliver_text("[\"mb\",0,true]");
        if (!c.injected.empty()) {
            ASSERT_TRUE(rec->wait_for([&] { return rec->ops.size() == 2; }));
        }
        {
            std::lock_guard lock(rec->mutex);
            EXPECT_FALSE(rec->finished) << "the input thread runs while the channel's handlers live";
        }
        EXPECT_EQ(agent_records("bot"), c.records);

        close_connection();
        EXPECT_EQ(rec->wait_finished(), c.injected);
    }
}

TEST_F(InputChannelTest, AnAgentsFirstAcceptedMessageIsRecordedOnce) {
    attach(role("bot", true));
    channel->open();
    channel->deliver_text(R"({"t":"nope"})");
    EXPECT_TRUE(agent_records("bot").empty()) << "a refused message is no input";
    for (int i = 0; i < 3; ++i) channel->deliver_text(R"({"t":"k","code":"KeyA","d":true})");
    ASSERT_TRUE(rec->wait_for([&] { return rec->ops.size() == 3; }));
    EXPECT_EQ(agent_records("bot"), Ops{kInputStarted});
    close_connection();
    (void)rec->wait_finished();
}

TEST_F(InputChannelTest, TheChannelsOpeningAsksForAKeyFrame) {
    attach(role(std::nullopt, false));
    EXPECT_FALSE(keyframe->load());
    channel->open();
    EXPECT_TRUE(keyframe->load());
    close_connection();
    (void)rec->wait_finished();
}

}  // namespace
}  // namespace veltor_agent::session
