// The host runtime: one host task at a time, started, restarted with new
// settings and cancelled through its handle from outside the runtime's
// threads, as the shell does, never waiting there for the old task's end.
#include "veltor_agent/host/runtime.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "silent_server.hpp"
#include "test_support.hpp"
#include "thread_probe.hpp"
#include "veltor_agent/host/host_status.hpp"

namespace veltor_agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using veltor_test::SilentServer;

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

TEST_F(HostRuntimeTest, StartAndCancelClearTheStatusAndWaitSeesTheTaskEnd) {
    StalledServers servers;
    HostRuntime runtime(with_servers(servers));
    EXPECT_FALSE(runtime.running());
    host::REGISTERED.store(true);
    host::IN_SESSION.store(true);

    auto task = runtime.start(settings("ws://first.invalid/ws", "111111111"));
    EXPECT_FALSE(host::REGISTERED.load());
    EXPECT_FALSE(host::IN_SESSION.load());
    ASSERT_TRUE(servers.eventually_under_way(1));
    EXPECT_TRUE(runtime.running());
    EXPECT_EQ(host::current_device_id(), "111111111");

    host::REGISTERED.store(true);  // as the task would have, once registered
    host::IN_SESSION.store(true);
    host::set_agent_session("agent");
    task->cancel();
    EXPECT_FALSE(host::REGISTERED.load());
    EXPECT_FALSE(host::IN_SESSION.load());
    EXPECT_EQ(host::agent_session(), std::nullopt);
    EXPECT_EQ(runtime.wait(), TaskEnd::Cancelled);
    // Returned only once the task, and the connection it was opening, are gone.
    EXPECT_EQ(servers.under_way(), 0);
    EXPECT_FALSE(runtime.running());
    task->cancel();  // nothing left to cancel
}

TEST_F(HostRuntimeTest, ARestartEndsTheOldTaskBeforeTheNewOneBegins) {
    StalledServers servers;
    HostRuntime runtime(with_servers(servers));
    const auto first = runtime.start(settings("ws://first.invalid/ws", "111111111"));
    ASSERT_TRUE(servers.eventually_under_way(1));

    const auto second = runtime.start(settings("ws://second.invalid/ws", "222222222"));
    // The start returns at once; the second task connects once the first has ended.
    ASSERT_TRUE(veltor_test::eventually([&] { return servers.urls().size() == 2 && servers.under_way() == 1; }));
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
        std::unique_ptr<HostTask> task;
        for (int i = 0; i < 2000; ++i) {
            if (i % 2 == 0) {
                task = runtime.start(settings("ws://flip-" + std::to_string(from) + ".invalid/ws", "555555555"));
            } else {
                task->cancel();
            }
        }
    };
    std::thread other(flip, 1);
    flip(0);
    other.join();

    const auto last = runtime.start(settings("ws://last.invalid/ws", "666666666"));
    ASSERT_TRUE(veltor_test::eventually([&] {
        const auto urls = servers.urls();
        return servers.under_way() == 1 && !urls.empty() && urls.back() == "ws://last.invalid/ws";
    }));
    EXPECT_EQ(servers.most_at_once(), 1) << "two tasks ran at once";
    EXPECT_TRUE(runtime.running());
    last->cancel();
    EXPECT_EQ(runtime.wait(), TaskEnd::Cancelled);
    EXPECT_EQ(servers.under_way(), 0);
}

TEST_F(HostRuntimeTest, ATaskThatThrowsEndsAsFailedAndSaysWhy) {
    HostRuntime::Options options;
    options.workers = 1;
    options.task.connect = [](std::string, std::chrono::milliseconds) -> asio::awaitable<host::SignalingResult> {
        throw std::runtime_error("OS randomness unavailable");
    };
    HostRuntime runtime(std::move(options));
    const auto task = runtime.start(settings("ws://any.invalid/ws", "333333333"));
    EXPECT_EQ(runtime.wait(), TaskEnd::Failed);
    EXPECT_FALSE(runtime.running());
    EXPECT_TRUE(logs.has("error veltor_agent::runtime: host task failed: OS randomness unavailable"));
}

TEST_F(HostRuntimeTest, AStopSignalCancelsTheTask) {
    StalledServers servers;
    HostRuntime runtime(with_servers(servers));
    runtime.stop_on_signals();
    const auto task = runtime.start(settings("ws://first.invalid/ws", "444444444"));
    ASSERT_TRUE(servers.eventually_under_way(1));
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_EQ(runtime.wait(), TaskEnd::Cancelled);
    EXPECT_EQ(servers.under_way(), 0);
    EXPECT_TRUE(logs.has("info veltor_agent::runtime: stopping on Terminated"));
}

// Reads until the peer closes; false when it stays open for `ms`.
bool closed_within(int fd, int ms) {
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return false;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return true;
    }
}

TEST(HostTask, CancellingUnwindsItsSignallingConnection) {
    veltor_test::TempDir dir;
    veltor_test::ScopedEnv state("VELTORA_STATE_DIR", dir.path().string());
    SilentServer server;
    HostRuntime runtime(HostRuntime::Options{.workers = 2});
    auto task = runtime.start(HostSettings{"ws://127.0.0.1:" + std::to_string(server.port()) + "/ws", "123456789",
                                           "PASSWORD", pipeline::PipelineConfig::from_env()});
    const int conn = server.accept_within(10'000);
    ASSERT_GE(conn, 0) << "the host task never connected";
    // Still connected while the handshake waits for an answer.
    EXPECT_FALSE(closed_within(conn, 300));
    task->cancel();
    EXPECT_TRUE(closed_within(conn, 10'000)) << "the cancelled task kept its connection";
    ::close(conn);
    // Nothing reconnects after the cancellation.
    EXPECT_LT(server.accept_within(1'500), 0);
}

TEST(HostTask, DroppingTheHandleCancelsToo) {
    veltor_test::TempDir dir;
    veltor_test::ScopedEnv state("VELTORA_STATE_DIR", dir.path().string());
    SilentServer server;
    HostRuntime runtime(HostRuntime::Options{.workers = 2});
    auto task = runtime.start(HostSettings{"ws://127.0.0.1:" + std::to_string(server.port()) + "/ws", "123456789",
                                           "PASSWORD", pipeline::PipelineConfig::from_env()});
    const int conn = server.accept_within(10'000);
    ASSERT_GE(conn, 0);
    task.reset();
    EXPECT_TRUE(closed_within(conn, 10'000));
    ::close(conn);
}

// Signalling connections that never open and, once cancelled, take as long
// to unwind as the test wants: a cancelled attempt ends only when let go
// (or after a long bound, so that a test that waits for it still ends).
class SlowToEnd {
public:
    host::Connector connector() {
        return [this](std::string url, std::chrono::milliseconds) { return attempt(this, std::move(url)); };
    }
    void let_go() {
        std::lock_guard lock(mutex_);
        let_go_ = true;
        changed_.notify_all();
    }
    struct Seen {
        std::vector<std::string> urls;
        int under_way = 0;
        int most_at_once = 0;
        int ended_by_bound = 0;
        bool operator==(const Seen&) const = default;
    };
    Seen seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    bool eventually_seen(const Seen& wanted) const {
        if (veltor_test::eventually([&] { return seen() == wanted; }, std::chrono::seconds(20))) return true;
        const Seen now = seen();
        ADD_FAILURE() << "seen " << now.urls.size() << " urls, " << now.under_way << " under way, at most "
                      << now.most_at_once << ", " << now.ended_by_bound << " ended by the bound";
        return false;
    }

private:
    struct Attempt {
        explicit Attempt(SlowToEnd& s) : self(s) {
            std::lock_guard lock(self.mutex_);
            self.seen_.most_at_once = std::max(self.seen_.most_at_once, ++self.seen_.under_way);
        }
        ~Attempt() {
            std::unique_lock lock(self.mutex_);
            if (!self.changed_.wait_for(lock, std::chrono::seconds(15), [&] { return self.let_go_; }))
                ++self.seen_.ended_by_bound;
            --self.seen_.under_way;
        }
        SlowToEnd& self;
    };

    static boost::asio::awaitable<host::SignalingResult> attempt(SlowToEnd* self, std::string url) {
        {
            std::lock_guard lock(self->mutex_);
            self->seen_.urls.push_back(url);
        }
        const Attempt attempt(*self);
        boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(24));
        co_await never.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return veltor::Error("stalled");
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool let_go_ = false;
    Seen seen_;
};

// A runtime whose tasks connect to servers that keep each attempt until let go.
class HostTaskWithSlowServers : public ::testing::Test {
protected:
    static HostRuntime::Options options_for(SlowToEnd& servers) {
        HostRuntime::Options options;
        options.workers = 2;
        options.task.connect = servers.connector();
        return options;
    }

    veltor_test::StateDirFixture state;
    SlowToEnd servers;
    HostRuntime runtime{options_for(servers)};
};

// The shell switches hosting off, or restarts it with a new server, on its
// window's thread: it returns while the old task is still unwinding, and the
// new task connects only once the old one has ended.
TEST_F(HostTaskWithSlowServers, RestartAndStopReturnBeforeTheOldTaskHasEnded) {
    auto first = runtime.start(settings("ws://first.invalid/ws", "123456789"));
    ASSERT_TRUE(servers.eventually_seen({{"ws://first.invalid/ws"}, 1, 1, 0}));
    first->cancel();
    auto second = runtime.start(settings("ws://second.invalid/ws", "123456789"));
    // Both returned with the first attempt still unwinding, and the second
    // task has not begun beside it.
    EXPECT_EQ(servers.seen(), (SlowToEnd::Seen{{"ws://first.invalid/ws"}, 1, 1, 0}));

    servers.let_go();
    EXPECT_TRUE(servers.eventually_seen({{"ws://first.invalid/ws", "ws://second.invalid/ws"}, 1, 1, 0}));
    second->cancel();
    EXPECT_TRUE(servers.eventually_seen({{"ws://first.invalid/ws", "ws://second.invalid/ws"}, 0, 1, 0}));
}

// A handle cancels the task it started and nothing else: not a start that
// replaced it, nor one that waits its turn behind it.
TEST_F(HostTaskWithSlowServers, ACancelEndsOnlyTheTaskItsHandleStarted) {
    auto first = runtime.start(settings("ws://first.invalid/ws", "123456789"));
    ASSERT_TRUE(servers.eventually_seen({{"ws://first.invalid/ws"}, 1, 1, 0}));
    // Waits for the first task's end, and is cancelled before it began.
    auto second = runtime.start(settings("ws://second.invalid/ws", "123456789"));
    second->cancel();
    servers.let_go();
    EXPECT_EQ(runtime.wait(), TaskEnd::Cancelled);
    EXPECT_EQ(servers.seen(), (SlowToEnd::Seen{{"ws://first.invalid/ws"}, 0, 1, 0}));

    auto third = runtime.start(settings("ws://third.invalid/ws", "123456789"));
    ASSERT_TRUE(servers.eventually_seen({{"ws://first.invalid/ws", "ws://third.invalid/ws"}, 1, 1, 0}));
    host::REGISTERED.store(true);  // as the third task would have
    first->cancel();
    second->cancel();
    first.reset();
    EXPECT_TRUE(runtime.running());
    EXPECT_TRUE(host::REGISTERED.load()) << "an old handle cleared the status of the task that replaced it";
    third->cancel();
    EXPECT_FALSE(host::REGISTERED.load());
    EXPECT_EQ(runtime.wait(), TaskEnd::Cancelled);
    EXPECT_EQ(servers.seen(), (SlowToEnd::Seen{{"ws://first.invalid/ws", "ws://third.invalid/ws"}, 0, 1, 0}));
}

}  // namespace
}  // namespace veltor_agent
