// Stage marks of one input-to-frame trial: from a key message read off the
// "input" channel to the last RTP packet of the frame that shows its effect
// leaving for the network. Each stage is one debug line "trial N <stage> at
// <ms>", the time in milliseconds of the wall clock, which a browser's
// performance.timeOrigin + performance.now() also counts in, so that a
// benchmark can put the host's stages and the page's side by side.
//
// A trial exists only while the input target logs at debug level; otherwise
// no id is made and every later mark is skipped on its id of 0, so the cost
// with debug off is one level check per key message and one atomic load per
// screen change.
#pragma once

#include <spdlog/logger.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace veltor_agent::platform::trial {

// 0 is no trial.
using Id = std::uint64_t;

inline double wall_ms() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double, std::milli>(since_epoch).count();
}

inline bool wanted(spdlog::logger& logger) { return logger.should_log(spdlog::level::debug); }

inline void mark(spdlog::logger& logger, Id trial, std::string_view stage, double at_ms = wall_ms()) {
    if (trial != 0) logger.debug("trial {} {} at {:.3f}", trial, stage, at_ms);
}

inline Id next_id() {
    static std::atomic<Id> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

namespace detail {
inline std::atomic<Id> expected_change{0};
}  // namespace detail

// The trial whose effect the screen shows next: set by the input thread just
// before it injects, taken by the capture at the first change it is told of.
inline void expect_change(Id trial) { detail::expected_change.store(trial, std::memory_order_release); }

inline Id take_expected_change() {
    if (detail::expected_change.load(std::memory_order_relaxed) == 0) return 0;
    return detail::expected_change.exchange(0, std::memory_order_acq_rel);
}

// The trial a thread works for at the moment, for marks deep inside a call
// (the colour conversion inside an encoder) that takes no trial of its own.
inline thread_local Id current = 0;

class Current {
public:
    explicit Current(Id trial) : previous_(current) { current = trial; }
    ~Current() { current = previous_; }
    Current(const Current&) = delete;
    Current& operator=(const Current&) = delete;

private:
    Id previous_;
};

}  // namespace veltor_agent::platform::trial
