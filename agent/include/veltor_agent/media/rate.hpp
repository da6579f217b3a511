// Turns the loss that a viewer reports into a target video bitrate.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace veltor_agent::rate {

using Clock = std::chrono::steady_clock;

// The lowest bitrate the controller ever asks for, bits per second.
inline constexpr std::uint32_t FLOOR_BPS = 600'000;

class RateController {
public:
    // Starts at the larger of `bitrate_bps` and the floor, which is also the
    // highest bitrate it will return.
    explicit RateController(std::uint32_t bitrate_bps, Clock::time_point now = Clock::now());

    // Feeds one reception block's fraction lost (in 256ths). Returns the new
    // bitrate only when it changed.
    std::optional<std::uint32_t> on_report(std::uint8_t fraction_lost);
    // on_report with the current time given, so tests can drive the clock.
    std::optional<std::uint32_t> on_report_at(Clock::time_point now, std::uint8_t fraction_lost);

    std::uint32_t current_bps() const { return current_bps_; }
    std::uint32_t max_bps() const { return max_bps_; }
    Clock::time_point last_change() const { return last_change_; }
    std::optional<Clock::time_point> clean_since() const { return clean_since_; }

private:
    std::optional<std::uint32_t> change_to(Clock::time_point now, std::uint32_t bps);

    Clock::time_point last_change_;
    std::optional<Clock::time_point> clean_since_;
    std::uint32_t max_bps_;
    std::uint32_t current_bps_;
};

}  // namespace veltor_agent::rate
