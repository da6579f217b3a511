// A control channel without WebRTC: "ctl" is attached to a fake data channel,
// requests are delivered on it as frames, replies are collected from what it
// sent, and the request tasks run on a runtime and blocking pool of the
// test's own. The agent's
// credential is stored in a state directory of the test's own, with a home
// directory beside it.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ctl/channel.hpp"
#include "ctl/context.hpp"
#include "ctl/frames.hpp"
#include "agent/fake_data_channel.hpp"
#include "test_support.hpp"
#include "veltor_agent/access/activity.hpp"
#include "veltor_agent/access/agents.hpp"

namespace veltor_test {

using veltor_agent::ctl::Json;

// The request id of a frame the host sent.
inline std::uint32_t id_of(const FakeDataChannel::Sent& frame) {
    const auto& f = frame.bytes;
    return (std::uint32_t{f[1]} << 24) | (std::uint32_t{f[2]} << 16) | (std::uint32_t{f[3]} << 8) | f[4];
}

// The frames of the reply to `id` on `channel`, once its last frame has come.
inline std::optional<std::vector<FakeDataChannel::Sent>> wait_frames(const FakeDataChannel& channel, std::uint32_t id,
                                                                     std::chrono::milliseconds timeout) {
    std::vector<FakeDataChannel::Sent> mine;
    const bool done = channel.wait_sent(
        [&](const std::vector<FakeDataChannel::Sent>& sent) {
            mine.clear();
            for (const auto& frame : sent) {
                if (frame.bytes.size() < 5 || id_of(frame) != id) continue;
                mine.push_back(frame);
                if (frame.bytes[0] != 1) return true;
            }
            return false;
        },
        timeout);
    if (!done) return std::nullopt;
    return mine;
}

// One frame: flag, big-endian id, chunk.
inline std::vector<std::uint8_t> frame(std::uint8_t flag, std::uint32_t id, std::string_view chunk = {}) {
    std::vector<std::uint8_t> out{flag, static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
                                  static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
    out.insert(out.end(), chunk.begin(), chunk.end());
    return out;
}

inline veltor_agent::agents::AgentCred test_credential(std::vector<std::string> scopes,
                                                       std::vector<std::string> deny = {}) {
    veltor_agent::agents::AgentCred cred;
    cred.id = "c0ffee01";
    cred.name = "test-agent";
    cred.token = "vxk_" + std::string(48, 'a');
    cred.scopes = std::move(scopes);
    cred.created = 1;
    cred.deny = std::move(deny);
    return cred;
}

class CtlHarness {
public:
    explicit CtlHarness(std::vector<std::string> scopes = {"view", "input", "files", "exec"},
                        std::vector<std::string> deny = {})
        : home_env_("HOME", (state_.root() / "home").string()),
          work_(boost::asio::make_work_guard(io_)),
          channel_(std::make_shared<FakeDataChannel>("ctl")),
          cred_(test_credential(std::move(scopes), std::move(deny))) {
        std::filesystem::create_directories(home());
        EXPECT_TRUE(veltor_agent::agents::save({cred_}).ok());
        for (auto& thread : threads_) thread = std::thread([this] { io_.run(); });
        channel_->open();
        stop_.emplace(veltor::one_shot<bool>().first);
        veltor_agent::ctl::attach(context(channel_), *stop_);
    }

    // What a session of the agent gives the channel's handler: `channel`,
    // this harness's runtime and the agent's role.
    veltor_agent::session::ChannelContext context(std::shared_ptr<FakeDataChannel> channel) {
        return {std::move(channel), cred_.role(true), 7, outgoing_.first, {}, boost::asio::make_strand(io_),
                {io_.get_executor(), blocking_}, std::make_shared<std::atomic<bool>>(false)};
    }

    ~CtlHarness() {
        channel_->close();
        channel_->drop_handlers();
        work_.reset();
        io_.stop();
        for (auto& thread : threads_) thread.join();
    }

    CtlHarness(const CtlHarness&) = delete;
    CtlHarness& operator=(const CtlHarness&) = delete;

    // Delivers one binary message on the channel.
    void deliver(const std::vector<std::uint8_t>& message) { channel_->deliver(message); }
    // Delivers one text message, as the data channel passes it on.
    void deliver_text(const std::vector<std::uint8_t>& message) {
        channel_->deliver_text(std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
    }

    // Sends `request` as one frame and waits for its reply.
    Json call(const Json& request, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return call_text(request.dump(), timeout);
    }
    Json call_text(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const std::uint32_t id = next_id_++;
        deliver(frame(0, id, text));
        return reply(id, timeout);
    }

    // The reply to `id` as JSON; a null value when none came in time.
    Json reply(std::uint32_t id, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const auto text = reply_text(id, timeout);
        if (!text) return Json();
        return Json::parse(*text);
    }
    std::optional<std::string> reply_text(std::uint32_t id,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const auto frames = wait_frames(*channel_, id, timeout);
        if (!frames) return std::nullopt;
        std::string text;
        for (const auto& f : *frames) text.append(f.bytes.begin() + 5, f.bytes.end());
        return text;
    }

    std::uint32_t next_id() { return next_id_++; }

    // The "agent" records written so far, oldest first.
    std::vector<std::string> audit() const {
        std::vector<std::string> out;
        const auto entries = veltor_agent::activity::recent(100000);
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            if (it->kind == "agent" && it->origin == cred_.name) out.push_back(it->detail);
        }
        return out;
    }

    std::optional<veltor_agent::session::Outgoing> outgoing() { return outgoing_.second.try_receive(); }

    void revoke() { ASSERT_TRUE(veltor_agent::agents::save({}).ok()); }
    // As the session's release does.
    void stop_session() { (void)stop_->set(true); }
    // Every setter of the stop signal goes without setting it: the test's,
    // and the close handler's copy, which the channel lets go of unclosed.
    void drop_stop_sender() {
        stop_.reset();
        channel_->drop_handlers();
    }

    std::filesystem::path home() const { return state_.root() / "home"; }
    std::filesystem::path state_dir() const { return state_.dir(); }
    const std::filesystem::path& root() const { return state_.root(); }
    FakeDataChannel& channel() { return *channel_; }
    const veltor_agent::agents::AgentCred& credential() const { return cred_; }

private:
    StateDirFixture state_;
    ScopedEnv home_env_;
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::thread threads_[3];
    std::shared_ptr<veltor_agent::BlockingPool> blocking_ = std::make_shared<veltor_agent::BlockingPool>();
    std::shared_ptr<FakeDataChannel> channel_;
    veltor_agent::agents::AgentCred cred_;
    std::pair<veltor_agent::session::OutgoingSender, veltor_agent::session::OutgoingReceiver> outgoing_ =
        veltor_agent::session::outgoing_queue();
    std::optional<veltor::OneShotSender<bool>> stop_;
    std::uint32_t next_id_ = 1;
};

}  // namespace veltor_test
