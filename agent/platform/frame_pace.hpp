// When a frame producer makes its next frame: at its own interval, at once
// when its consumer asks, so that the consumer can take a frame made just
// before it needs one instead of one that waited up to an interval, and
// whenever a descriptor it watches (its display's connection) has news.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <system_error>

namespace veltor_agent::platform {

class FramePace {
public:
    using Clock = std::chrono::steady_clock;

    enum class Wake { Due, Asked, Watched, Stopped };

    explicit FramePace(std::uint32_t fps)
        : interval_(std::chrono::nanoseconds(std::chrono::seconds(1)) / std::max(fps, 1u)),
          next_(Clock::now()),
          wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    ~FramePace() { ::close(wake_fd_); }
    FramePace(const FramePace&) = delete;
    FramePace& operator=(const FramePace&) = delete;

    // Asks for a frame now; wakes the producer if it waits.
    void request() {
        {
            std::lock_guard lock(mutex_);
            requested_ = true;
        }
        poke();
    }

    // Ends every wait, now and later.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        poke();
    }

    bool stopped() const {
        std::lock_guard lock(mutex_);
        return stopped_;
    }

    // Called after each frame. The own pace never catches up with a burst;
    // after a frame made out of turn (asked for, or for news on the watched
    // descriptor) it resumes only an interval and a half later, so that a
    // consumer that asks once per interval alone sets the pace and no frame
    // is made twice as often as it is asked for.
    void made(bool out_of_turn) {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        next_ = out_of_turn ? now + interval_ * 3 / 2 : std::max(next_ + interval_, now);
    }

    // Waits until the next frame is due, is asked for, `watched` (a
    // descriptor, or -1 for none) can be read, or the pace is stopped.
    Wake wait(int watched) {
        for (;;) {
            Clock::time_point until;
            {
                std::lock_guard lock(mutex_);
                if (stopped_) return Wake::Stopped;
                if (requested_) {
                    requested_ = false;
                    return Wake::Asked;
                }
                until = next_;
            }
            const auto now = Clock::now();
            if (now >= until) return Wake::Due;
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now);
            const timespec timeout{static_cast<time_t>(left.count() / 1'000'000'000),
                                   static_cast<long>(left.count() % 1'000'000'000)};
            pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {watched, POLLIN, 0}};
            const int ready = ::ppoll(fds, watched >= 0 ? 2 : 1, &timeout, nullptr);
            if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "ppoll");
            if (ready <= 0) continue;
            if (fds[0].revents != 0) {
                std::uint64_t count = 0;
                (void)!::read(wake_fd_, &count, sizeof count);
            }
            // A closed or broken descriptor counts as news: its reader finds out what happened.
            if (watched >= 0 && fds[1].revents != 0) return Wake::Watched;
        }
    }

private:
    void poke() {
        const std::uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
    }

    const Clock::duration interval_;
    mutable std::mutex mutex_;
    Clock::time_point next_;
    bool requested_ = false;
    bool stopped_ = false;
    const int wake_fd_;
};

}  // namespace veltor_agent::platform
