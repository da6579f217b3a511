#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "veltor_agent/host/blocking.hpp"

namespace {

using namespace std::chrono_literals;
using veltor_agent::BlockingPool;

TEST(BlockingPool, AJobThatBlocksHoldsUpNoOther) {
    BlockingPool pool(8, 10s);
    std::promise<void> release;
    auto released = release.get_future().share();
    for (int i = 0; i < 4; ++i) pool.post([released] { released.wait(); });
    std::promise<void> ran;
    pool.post([&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(2s), std::future_status::ready);
    EXPECT_EQ(pool.threads(), 5U);
    release.set_value();
}

TEST(BlockingPool, NeverRunsMoreThreadsThanItsCap) {
    BlockingPool pool(2, 10s);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> done{0};
    for (int i = 0; i < 5; ++i) {
        pool.post([released, &done] {
            released.wait();
            ++done;
        });
    }
    EXPECT_EQ(pool.threads(), 2U);
    release.set_value();
    for (int i = 0; i < 200 && done < 5; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(done, 5);
}

TEST(BlockingPool, IdleThreadsEnd) {
    BlockingPool pool(4, 50ms);
    std::promise<void> ran;
    pool.post([&ran] { ran.set_value(); });
    ran.get_future().wait();
    for (int i = 0; i < 100 && pool.threads() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(pool.threads(), 0U);
    // And the pool starts again when needed.
    std::promise<void> again;
    pool.post([&again] { again.set_value(); });
    EXPECT_EQ(again.get_future().wait_for(2s), std::future_status::ready);
}

TEST(BlockingPool, AJobMayHoldTheLastReferenceToItsPool) {
    auto pool = std::make_shared<BlockingPool>();
    std::promise<void> done;
    auto finished = done.get_future();
    auto* raw = pool.get();
    raw->post([pool = std::move(pool), &done]() mutable {
        pool.reset();  // the pool goes while this job still runs on its thread
        done.set_value();
    });
    EXPECT_EQ(finished.wait_for(2s), std::future_status::ready);
}

TEST(RunBlocking, ResumesWithTheResultOrNothingWhenTheJobThrows) {
    BlockingPool pool;
    boost::asio::io_context io;
    auto result = boost::asio::co_spawn(
        io,
        [&pool]() -> boost::asio::awaitable<std::pair<std::optional<int>, std::optional<int>>> {
            auto good = co_await veltor_agent::run_blocking(pool, [] { return 42; });
            auto bad = co_await veltor_agent::run_blocking(pool, []() -> int { throw std::runtime_error("x"); });
            co_return std::pair(good, bad);
        },
        boost::asio::use_future);
    io.run();
    const auto [good, bad] = result.get();
    EXPECT_EQ(good, 42);
    EXPECT_EQ(bad, std::nullopt);
}

}  // namespace
