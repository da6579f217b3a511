// The agent control channel "ctl": framed JSON requests from an admitted AI
// agent (commands, background jobs, files, host description, screenshots,
// clipboard), each answered by its own task, with scope checks and audit.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>

#include "veltor_agent/agents.hpp"
#include "veltor_agent/blocking.hpp"
#include "veltor_agent/pipeline.hpp"
#include "veltor_agent/session.hpp"

namespace veltor_agent::platform::webrtc {
class DataChannel;
}

namespace veltor_agent::ctl {

namespace detail {
struct StopState;
}

// The sending side of `ctl_stop`, the channel's one-way cancel signal. Copies
// share it; when the last copy goes, receivers see the signal as set.
class StopSender {
public:
    StopSender(const StopSender& other);
    StopSender& operator=(const StopSender& other);
    StopSender(StopSender&& other) noexcept;
    StopSender& operator=(StopSender&& other) noexcept;
    ~StopSender();

    // Sets the signal (once; later calls change nothing) and wakes every waiter.
    void set() const;

private:
    friend std::pair<StopSender, class StopReceiver> stop_signal();
    explicit StopSender(std::shared_ptr<detail::StopState> state);
    void drop();
    std::shared_ptr<detail::StopState> state_;
};

// A registration made with StopReceiver::on_stop; ends it when destroyed.
class StopSubscription {
public:
    StopSubscription() = default;
    StopSubscription(StopSubscription&& other) noexcept;
    StopSubscription& operator=(StopSubscription&& other) noexcept;
    StopSubscription(const StopSubscription&) = delete;
    StopSubscription& operator=(const StopSubscription&) = delete;
    ~StopSubscription();
    void reset();

private:
    friend class StopReceiver;
    StopSubscription(std::shared_ptr<detail::StopState> state, std::uint64_t key);
    std::shared_ptr<detail::StopState> state_;
    std::uint64_t key_ = 0;
};

class StopReceiver {
public:
    // Set, or every sender is gone.
    bool stopped() const;
    // Calls `callback` once when the signal is set or every sender is gone:
    // at once, on this thread, when that has already happened; otherwise on
    // the thread that sets it or drops the last sender, so it must only hand
    // over (post) and never block. Nothing is called after the subscription
    // ends.
    [[nodiscard]] StopSubscription on_stop(std::function<void()> callback) const;

private:
    friend std::pair<StopSender, StopReceiver> stop_signal();
    explicit StopReceiver(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::StopState> state_;
};

// A new signal, not set: its first sender and a receiver (copyable).
std::pair<StopSender, StopReceiver> stop_signal();

// Where a channel's work runs: request tasks on the shared multi-threaded
// runtime, blocking file and process steps on the blocking pool.
struct Runtime {
    boost::asio::any_io_executor tasks;
    std::shared_ptr<BlockingPool> blocking;
};

// Serves "ctl" for one agent session: registers the channel's message and
// close handlers and returns the sending side of `ctl_stop`, which the
// session sets when it is released (the channel's closing sets it too).
StopSender attach(std::shared_ptr<platform::webrtc::DataChannel> channel, agents::Role role,
                  std::uint64_t session_no, pipeline::PipelineConfig cfg, session::OutgoingSender outgoing,
                  Runtime runtime);

}  // namespace veltor_agent::ctl
