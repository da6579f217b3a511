#include "relay/rate_limit.hpp"

#include <algorithm>

namespace veltor_relay {

RateLimit::RateLimit(Rate rate, std::size_t max_keys) : rate_(rate), max_keys_(max_keys) {}

bool RateLimit::allows(std::string_view key, Clock::time_point now) {
    if (rate_.burst == 0) return false;
    const auto it = full_at_.find(key);
    if (it == full_at_.end()) {
        if (full_at_.size() < max_keys_) return true;
        std::erase_if(full_at_, [now](const auto& entry) { return entry.second <= now; });
        return full_at_.size() < max_keys_;
    }
    const auto burst = static_cast<Clock::duration::rep>(rate_.burst);
    return it->second - now <= (burst - 1) * Clock::duration(rate_.every);
}

void RateLimit::take(std::string_view key, Clock::time_point now) {
    auto it = full_at_.find(key);
    if (it == full_at_.end()) it = full_at_.emplace(std::string(key), now).first;
    it->second = std::max(it->second, now) + rate_.every;
}

}  // namespace veltor_relay
