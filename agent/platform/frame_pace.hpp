// When a frame producer makes its next frame: at its own interval, and at once
// when its consumer asks, so that the consumer can take a frame made just
// before it needs one instead of one that waited up to an interval.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace veltor_agent::platform {

class FramePace {
public:
    using Clock = std::chrono::steady_clock;

    explicit FramePace(std::uint32_t fps)
        : interval_(std::chrono::nanoseconds(std::chrono::seconds(1)) / std::max(fps, 1u)), next_(Clock::now()) {}

    // Asks for a frame now; wakes the producer if it waits.
    void request() {
        {
            std::lock_guard lock(mutex_);
            requested_ = true;
        }
        wake_.notify_all();
    }

    // Ends every wait, now and later.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        wake_.notify_all();
    }

    bool stopped() const {
        std::lock_guard lock(mutex_);
        return stopped_;
    }

    // Called after each frame: waits until the next one is due, or asked for;
    // false once stopped. The own pace never catches up with a burst, and
    // after an asked-for frame it resumes only an interval and a half later,
    // so that a consumer that asks once per interval alone sets the pace and
    // no frame is made twice as often as it is asked for.
    bool wait_for_next() {
        std::unique_lock lock(mutex_);
        const auto now = Clock::now();
        next_ = last_requested_ ? now + interval_ * 3 / 2 : std::max(next_ + interval_, now);
        wake_.wait_until(lock, next_, [this] { return stopped_ || requested_; });
        last_requested_ = std::exchange(requested_, false);
        return !stopped_;
    }

private:
    const Clock::duration interval_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    Clock::time_point next_;
    bool requested_ = false;
    bool last_requested_ = false;
    bool stopped_ = false;
};

}  // namespace veltor_agent::platform
