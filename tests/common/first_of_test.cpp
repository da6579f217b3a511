#include "veltor/first_of.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <future>
#include <optional>

#include "veltor/channel.hpp"

namespace veltor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Generous: only a wait that is never cancelled would use it up.
constexpr auto kPatience = 10s;

TEST(FirstOf, GivesThePositionOfTheEventThatCameAndLeavesTheOthersUntouched) {
    for (std::size_t set = 0; set < 3; ++set) {
        SCOPED_TRACE(set);
        asio::io_context io;
        std::array events{one_shot<int>(), one_shot<int>(), one_shot<int>()};
        auto first = asio::co_spawn(io,
                                    first_of(events[0].second.async_wait(asio::deferred),
                                             events[1].second.async_wait(asio::deferred),
                                             events[2].second.async_wait(asio::deferred)),
                                    asio::use_future);
        // Set once the three waits are parked.
        asio::post(io, [&] { (void)events[set].first.set(7); });
        io.run_for(kPatience);
        ASSERT_EQ(first.wait_for(0s), std::future_status::ready) << "the other waits were not cancelled";
        EXPECT_EQ(first.get(), set);
        for (std::size_t other = 0; other < 3; ++other) {
            if (other == set) continue;
            EXPECT_FALSE(events[other].second.ready()) << other;
            EXPECT_TRUE(events[other].first.set(1)) << "a cancelled wait must leave its one-shot usable";
        }
    }
}

TEST(FirstOf, MixesKindsOfOperationAndCancelsAWaitThatWouldNeverEnd) {
    asio::io_context io;
    asio::steady_timer never(io, asio::steady_timer::time_point::max());
    asio::steady_timer due(io, asio::steady_timer::time_point::min());
    auto [sender, receiver] = one_shot<bool>();
    auto first = asio::co_spawn(io,
                                first_of(never.async_wait(asio::deferred), receiver.async_wait(asio::deferred),
                                         due.async_wait(asio::deferred)),
                                asio::use_future);
    io.run_for(kPatience);
    ASSERT_EQ(first.wait_for(0s), std::future_status::ready) << "the timer at the end of time was not cancelled";
    EXPECT_EQ(first.get(), 2u);
    EXPECT_FALSE(receiver.ready());
    EXPECT_TRUE(sender.set(true));
}

}  // namespace
}  // namespace veltor
