// The update checks the shell makes while window "main" has no page.
#include "update_watch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <string>

#include "thread_probe.hpp"

namespace veltor_desktop {
namespace {

using namespace std::chrono_literals;

// A check that counts its calls and answers from `answer`.
struct FakeServer {
    std::atomic<int> checks{0};
    std::atomic<int> answer{0};  // 0: an offer, 1: nothing, 2: a failure
    UpdateWatch::Check check() {
        return [this]() -> boost::asio::awaitable<veltor::Result<std::optional<std::string>>> {
            ++checks;
            switch (answer.load()) {
                case 0: co_return std::optional<std::string>(R"({"version":"9.0.0"})");
                case 1: co_return std::optional<std::string>();
                default: co_return veltor::Error("offline");
            }
        };
    }
};

TEST(UpdateWatch, ChecksOnlyWhileThereIsNoPageAndHandsTheOfferOverOnce) {
    boost::asio::thread_pool pool(2);
    FakeServer server;
    UpdateWatch watch(pool.get_executor(), 20ms, server.check());

    watch.page_gone();
    ASSERT_TRUE(veltor_test::eventually([&] { return server.checks.load() >= 2; }));
    // A failure keeps what an earlier check found.
    server.answer = 2;
    const int before = server.checks.load();
    ASSERT_TRUE(veltor_test::eventually([&] { return server.checks.load() >= before + 2; }));
    watch.page_opened();
    EXPECT_EQ(watch.take_offer(), std::optional<std::string>(R"({"version":"9.0.0"})"));
    EXPECT_EQ(watch.take_offer(), std::nullopt);

    // A page that goes again starts a new stretch; nothing offered clears it.
    server.answer = 1;
    watch.page_gone();
    ASSERT_TRUE(veltor_test::eventually([&] { return server.checks.load() >= before + 4; }));
    EXPECT_EQ(watch.take_offer(), std::nullopt);

    // With a page again the loop leaves (the pool runs dry), after at most
    // the check already under way.
    watch.page_opened();
    const int opened_at = server.checks.load();
    pool.join();
    EXPECT_LE(server.checks.load(), opened_at + 1);
}

}  // namespace
}  // namespace veltor_desktop
