// A control channel without WebRTC: requests go through the real message
// handler as frames, replies are collected from a fake link, and the request
// tasks run on a runtime and blocking pool of the test's own. The agent's
// credential is stored in a state directory of the test's own, with a home
// directory beside it.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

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
#include "test_support.hpp"
#include "veltor_agent/activity.hpp"
#include "veltor_agent/agents.hpp"

namespace veltor_test {

using veltor_agent::ctl::Json;

// Every frame the host sent, with the replies they make up.
class FakeLink final : public veltor_agent::ctl::Link {
public:
    bool send(std::span<const std::uint8_t> frame) override {
        std::lock_guard lock(mutex_);
        frames_.emplace_back(frame.begin(), frame.end());
        changed_.notify_all();
        return accept_;
    }

    void refuse_sends() {
        std::lock_guard lock(mutex_);
        accept_ = false;
    }

    std::vector<std::vector<std::uint8_t>> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }

    // The frames of the reply to `id`, once its last frame has come.
    std::optional<std::vector<std::vector<std::uint8_t>>> wait_frames(std::uint32_t id,
                                                                      std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        std::vector<std::vector<std::uint8_t>> mine;
        const bool done = changed_.wait_for(lock, timeout, [&] {
            mine.clear();
            for (const auto& frame : frames_) {
                if (frame.size() < 5 || id_of(frame) != id) continue;
                mine.push_back(frame);
                if (frame[0] != 1) return true;
            }
            return false;
        });
        if (!done) return std::nullopt;
        return mine;
    }

    static std::uint32_t id_of(const std::vector<std::uint8_t>& frame) {
        return (std::uint32_t{frame[1]} << 24) | (std::uint32_t{frame[2]} << 16) | (std::uint32_t{frame[3]} << 8) |
               frame[4];
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::vector<std::uint8_t>> frames_;
    bool accept_ = true;
};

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
          link_(std::make_shared<FakeLink>()),
          cred_(test_credential(std::move(scopes), std::move(deny))) {
        std::filesystem::create_directories(home());
        EXPECT_TRUE(veltor_agent::agents::save({cred_}).ok());
        auto [stop, cancel] = veltor::one_shot<bool>();
        stop_.emplace(std::move(stop));
        for (auto& thread : threads_) thread = std::thread([this] { io_.run(); });
        ctx_ = std::make_shared<const veltor_agent::ctl::Ctx>(veltor_agent::ctl::Ctx{
            cred_.role(true), link_, outgoing_.first, 7, {}, cancel,
            veltor_agent::ctl::Runtime{io_.get_executor(), std::make_shared<veltor_agent::BlockingPool>()}});
        handler_.emplace(ctx_);
    }

    ~CtlHarness() {
        handler_.reset();
        ctx_.reset();
        work_.reset();
        io_.stop();
        for (auto& thread : threads_) thread.join();
    }

    CtlHarness(const CtlHarness&) = delete;
    CtlHarness& operator=(const CtlHarness&) = delete;

    // Hands one message to the channel's handler.
    void deliver(const std::vector<std::uint8_t>& message) { (*handler_)(message); }
    // Hands one text message to the handler, as the data channel passes it on.
    void deliver_text(const std::vector<std::uint8_t>& message) { (*handler_)(message, true); }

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
        const auto frames = link_->wait_frames(id, timeout);
        if (!frames) return std::nullopt;
        std::string text;
        for (const auto& f : *frames) text.append(f.begin() + 5, f.end());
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
    void stop_session() { (void)stop_->set(true); }
    void drop_stop_sender() { stop_.reset(); }

    std::filesystem::path home() const { return state_.root() / "home"; }
    std::filesystem::path state_dir() const { return state_.dir(); }
    const std::filesystem::path& root() const { return state_.root(); }
    FakeLink& link() { return *link_; }
    const veltor_agent::agents::AgentCred& credential() const { return cred_; }

private:
    StateDirFixture state_;
    ScopedEnv home_env_;
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::thread threads_[3];
    std::shared_ptr<FakeLink> link_;
    veltor_agent::agents::AgentCred cred_;
    std::pair<veltor_agent::session::OutgoingSender, veltor_agent::session::OutgoingReceiver> outgoing_ =
        veltor_agent::session::outgoing_queue();
    std::optional<veltor::OneShotSender<bool>> stop_;
    veltor_agent::ctl::CtxRef ctx_;
    std::optional<veltor_agent::ctl::MessageHandler> handler_;
    std::uint32_t next_id_ = 1;
};

}  // namespace veltor_test
