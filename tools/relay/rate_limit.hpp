// Counts events per key (a source address, a network) against a `Rate`.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "relay/limits.hpp"

namespace veltor_relay {

// Used on the relay's one thread only.
class RateLimit {
public:
    using Clock = std::chrono::steady_clock;

    // Keys beyond `max_keys` are refused until older ones have had their
    // full allowance back, so that the table stays bounded however many
    // sources come.
    explicit RateLimit(Rate rate, std::size_t max_keys = 65536);

    // Whether `key` may have one more event at `now`; `take` counts it.
    bool allows(std::string_view key, Clock::time_point now);
    void take(std::string_view key, Clock::time_point now);

private:
    Rate rate_;
    std::size_t max_keys_;
    // When each key has its whole burst back; every event moves it on by
    // `rate_.every`. A key whose time has come is as good as unknown.
    std::map<std::string, Clock::time_point, std::less<>> full_at_;
};

}  // namespace veltor_relay
