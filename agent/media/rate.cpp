#include "veltor_agent/media/rate.hpp"

#include <algorithm>
#include <limits>

namespace veltor_agent::rate {
namespace {

using namespace std::chrono_literals;

// Fractions lost are in 256ths: 14 is about 5.5 %, 3 about 1.2 %.
constexpr std::uint8_t HEAVY_LOSS = 14;
constexpr std::uint8_t MOST_CLEAN_LOSS = 3;
constexpr double DECREASE = 0.75;
constexpr double INCREASE = 1.1;
// Long enough for the viewer's reports to show the effect of the last step.
constexpr Clock::duration MIN_BETWEEN_CHANGES = 1500ms;
constexpr std::chrono::seconds CLEAN_BEFORE_INCREASE{6};

Clock::duration elapsed(Clock::time_point since, Clock::time_point now) {
    return now > since ? now - since : Clock::duration::zero();
}

// Truncates toward zero and holds values beyond the range at its ends.
std::uint32_t saturate_u32(double value) {
    if (!(value > 0)) return 0;
    if (value >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

RateController::RateController(std::uint32_t bitrate_bps, Clock::time_point now)
    : last_change_(now), max_bps_(std::max(bitrate_bps, FLOOR_BPS)), current_bps_(max_bps_) {}

std::optional<std::uint32_t> RateController::on_report(std::uint8_t fraction_lost) {
    return on_report_at(Clock::now(), fraction_lost);
}

std::optional<std::uint32_t> RateController::on_report_at(Clock::time_point now, std::uint8_t fraction_lost) {
    if (fraction_lost >= HEAVY_LOSS) {
        clean_since_.reset();
        if (elapsed(last_change_, now) < MIN_BETWEEN_CHANGES) return std::nullopt;
        return change_to(now, std::max(saturate_u32(current_bps_ * DECREASE), FLOOR_BPS));
    }
    if (fraction_lost > MOST_CLEAN_LOSS) {
        clean_since_.reset();
        return std::nullopt;
    }
    if (!clean_since_) clean_since_ = now;
    if (current_bps_ >= max_bps_) return std::nullopt;
    if (std::chrono::duration_cast<std::chrono::seconds>(elapsed(*clean_since_, now)) < CLEAN_BEFORE_INCREASE) {
        return std::nullopt;
    }
    if (elapsed(last_change_, now) < MIN_BETWEEN_CHANGES) return std::nullopt;
    clean_since_ = now;
    return change_to(now, std::min(saturate_u32(current_bps_ * INCREASE), max_bps_));
}

std::optional<std::uint32_t> RateController::change_to(Clock::time_point now, std::uint32_t bps) {
    if (bps == current_bps_) return std::nullopt;
    current_bps_ = bps;
    last_change_ = now;
    return bps;
}

}  // namespace veltor_agent::rate
