// The host runtime: one host task at a time, started, restarted with new
// settings and cancelled from outside its threads, as the shell does.
#include "veltor_agent/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "test_support.hpp"
#include "thread_probe.hpp"
#include "veltor_agent/host_status.hpp"

namespace veltor_agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Signalling connections that never open: each attempt waits until the task
// is cancelled. Counts the attempts under way and the servers asked for.
class StalledServers {
public:
    host::Connector connector() {
        return [this](std::string url, std::chrono::milliseconds) { return attempt(this, std::move(url)); };
    }
    int under_way() const { return under_way_.load(); }
    int most_at_once() const { return most_at_once_.load(); }
    std::vector<std::string> urls() const {
        std::lock_guard lock(mutex_);
        return urls_;
    }
    bool eventually_under_way(int n) const {
        return veltor_test::eventually([&] { return under_way_.load() == n; });
    }

private:
    struct Attempt {
        explicit Attempt(StalledServers& servers) : servers_(servers) {
            const int now = ++servers_.under_way_;
            int most = servers_.most_at_once_.load();
            while (now > most && !servers_.most_at_once_.compare_exchange_weak(most, now)) {
            }
        }
        ~Attempt() { --servers_.under_way_; }
        StalledServers& servers_;
    };

    static asio::awaitable<host::SignalingResult> attempt(StalledServers* self, std::string url) {
        {
            std::lock_guard lock(self->mutex_);
            self->urls_.push_back(url);
        }
        const Attempt attempt(*self);
        asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
        co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return veltor::Error("stalled");
    }

    std::atomic<int> under_way_{0};
    std::atomic<int> most_at_once_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> urls_;
};

HostRuntime::Options with_servers(StalledServers& servers) {
    HostRuntime::Options options;
    options.workers = 2;
    options.task.connect = servers.connector();
    return options;
}

HostSettings settings(std::string url, std::string id) { return {std::move(url), std::move(id), "ABCDEF23", {}}; }

class HostRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::REGISTERED.store(false);
        host::IN_SESSION.store(false);
        host::set_agent_session(std::nullopt);
    }
    veltor_test::StateDirFixture state;
    veltor_test::LogCapture logs;
};

TEST_F(HostRuntimeTest, StartAndCancelClearTheStatusAndCancelWaitsForTheTaskToEnd) {
    StalledServers servers;
    HostRuntime runtime(with_servers(servers));
    EXPECT_FALSE(runtime.running());
    host::REGISTERED.store(true);
    host::IN_SESSION.store(true);

    runtime.start(settings("ws://first.invalid/ws", "111111111"));
    EXPECT_FALSE(host::REGISTERED.load());
    EXPECT_FALSE(host::IN_SESSION.load());
    ASSERT_TRUE(servers.eventually_under_way(1));
    EXPECT_TRUE(runtime.running());
    EXPECT_EQ(host::current_device_id(), "111111111");

    host::REGISTERED.store(true);  // as the task would have, once registered
    host::IN_SESSION.store(true);
    host::set_agent_session("agent");
    runtime.cancel();
    // Returned only once the task, and the connection it was opening, are gone.
    EXPECT_EQ(servers.under_way(), 0);
    EXPECT_FALSE(host::REGISTERED.load());
    EXPECT_FALSE(host::IN_SESSION.load());
    EXPECT_EQ(host::agent_session(), std::nullopt);
    EXPECT_FALSE(runtime.running());
    EXPECT_EQ(runtime.wait(), TaskEnd::Cancelled);
    runtime.cancel();  // nothing left to cancel
}

TEST_F(HostRuntimeTest, ARestartEndsTheOldTaskBeforeTheNewOneBegins) {
    StalledServers servers;
    HostRuntime runtime(with_servers(servers));
    runtime.start(settings("ws://first.invalid/ws", "111111111"));
    ASSERT_TRUE(servers.eventually_under_way(1));

    runtime.start(settings("ws://second.invalid/ws", "222222222"));
    ASSERT_TRUE(servers.eventually_under_way(1));
    EXPECT_EQ(servers.urls(), (std::vector<std::string>{"ws://first.invalid/ws", "ws://second.invalid/ws"}));
    EXPECT_EQ(servers.most_at_once(), 1) << "two tasks ran at once";
    EXPECT_EQ(host::current_device_id(), "222222222");
    EXPECT_TRUE(
        logs.has("info veltor_agent::host: Veltora host  device id: 222222222  server: ws://second.invalid/ws"));
    EXPECT_TRUE(runtime.running());
}

// The shell's switch, flipped as fast as a page can call: every abort may
// land before the task it aims at has taken its first step.
TEST_F(HostRuntimeTest, AFloodOfRestartsAndAbortsFromTwoThreadsEndsWithTheLastOneRunning) {
    StalledServers servers;
    HostRuntime runtime(with_servers(servers));
    const auto flip = [&](int from) {
        for (int i = 0; i < 2000; ++i) {
            if (i % 2 == 0) {
                runtime.replace(settings("ws://flip-" + std::to_string(from) + ".invalid/ws", "555555555"));
            } else {
                runtime.abort();
            }
        }
    };
    std::thread other(flip, 1);
    flip(0);
    other.join();

    runtime.replace(settings("ws://last.invalid/ws", "666666666"));
    ASSERT_TRUE(veltor_test::eventually([&] {
        const auto urls = servers.urls();
        return servers.under_way() == 1 && !urls.empty() && urls.back() == "ws://last.invalid/ws";
    }));
    EXPECT_EQ(servers.most_at_once(), 1) << "two tasks ran at once";
    EXPECT_TRUE(runtime.running());
    runtime.cancel();
    EXPECT_EQ(servers.under_way(), 0);
}

TEST_F(HostRuntimeTest, ATaskThatThrowsEndsAsFailedAndSaysWhy) {
    HostRuntime::Options options;
    options.workers = 1;
    options.task.connect = [](std::string, std::chrono::milliseconds) -> asio::awaitable<host::SignalingResult> {
        throw std::runtime_error("OS randomness unavailable");
    };
    HostRuntime runtime(std::move(options));
    runtime.start(settings("ws://any.invalid/ws", "333333333"));
    EXPECT_EQ(runtime.wait(), TaskEnd::Failed);
    EXPECT_FALSE(runtime.running());
    EXPECT_TRUE(logs.has("error veltor_agent::runtime: host task failed: OS randomness unavailable"));
}

TEST_F(HostRuntimeTest, AStopSignalCancelsTheTask) {
    StalledServers servers;
    HostRuntime runtime(with_servers(servers));
    runtime.stop_on_signals();
    runtime.start(settings("ws://first.invalid/ws", "444444444"));
    ASSERT_TRUE(servers.eventually_under_way(1));
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_EQ(runtime.wait(), TaskEnd::Cancelled);
    EXPECT_EQ(servers.under_way(), 0);
    EXPECT_TRUE(logs.has("info veltor_agent::runtime: stopping on Terminated"));
}

}  // namespace
}  // namespace veltor_agent
