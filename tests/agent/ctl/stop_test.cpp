#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "veltor_agent/ctl.hpp"

namespace {

using veltor_agent::ctl::stop_signal;

TEST(StopSignal, SettingItCallsEveryWaiterOnce) {
    auto [stop, cancel] = stop_signal();
    std::atomic<int> calls{0};
    auto first = cancel.on_stop([&] { ++calls; });
    auto second = cancel.on_stop([&] { ++calls; });
    EXPECT_FALSE(cancel.stopped());
    stop.set();
    EXPECT_TRUE(cancel.stopped());
    stop.set();
    EXPECT_EQ(calls, 2);
    // After the fact: called at once.
    auto late = cancel.on_stop([&] { ++calls; });
    EXPECT_EQ(calls, 3);
}

TEST(StopSignal, ReadsAsSetOnceEverySenderIsGone) {
    std::atomic<int> calls{0};
    auto [stop, cancel] = stop_signal();
    std::optional<veltor_agent::ctl::StopSender> first(std::move(stop));
    std::optional<veltor_agent::ctl::StopSender> copy(*first);
    auto waiting = cancel.on_stop([&] { ++calls; });
    first.reset();
    EXPECT_FALSE(cancel.stopped());
    EXPECT_EQ(calls, 0);
    copy.reset();
    EXPECT_TRUE(cancel.stopped());
    EXPECT_EQ(calls, 1);
}

TEST(StopSignal, AnEndedSubscriptionIsNotCalled) {
    auto [stop, cancel] = stop_signal();
    int calls = 0;
    {
        auto waiting = cancel.on_stop([&] { ++calls; });
    }
    auto other = cancel.on_stop([&] { ++calls; });
    other.reset();
    stop.set();
    EXPECT_EQ(calls, 0);
}

}  // namespace
