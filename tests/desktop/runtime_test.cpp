#include "runtime.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "silent_server.hpp"
#include "test_support.hpp"
#include "thread_probe.hpp"
#include "veltor_agent/pipeline.hpp"

namespace veltor_desktop {
namespace {

using veltor_test::SilentServer;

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
    Runtime runtime(2);
    auto task = spawn_host_task(runtime, HostTaskArgs{"ws://127.0.0.1:" + std::to_string(server.port()) + "/ws",
                                                      "123456789", "PASSWORD",
                                                      veltor_agent::pipeline::PipelineConfig::from_env()});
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
    Runtime runtime(2);
    auto task = spawn_host_task(runtime, HostTaskArgs{"ws://127.0.0.1:" + std::to_string(server.port()) + "/ws",
                                                      "123456789", "PASSWORD",
                                                      veltor_agent::pipeline::PipelineConfig::from_env()});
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
    veltor_agent::host::Connector connector() {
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

    static boost::asio::awaitable<veltor_agent::host::SignalingResult> attempt(SlowToEnd* self, std::string url) {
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

// Switching hosting off, or restarting it with a new server, runs on the
// window's thread: it returns while the old task is still unwinding, and the
// new task connects only once the old one has ended.
TEST(HostTask, RestartAndStopReturnBeforeTheOldTaskHasEnded) {
    veltor_test::StateDirFixture state;
    SlowToEnd servers;
    veltor_agent::HostRuntime::Options options;
    options.workers = 2;
    options.task.connect = servers.connector();
    Runtime runtime(std::move(options));
    const auto args = [](std::string url) {
        return HostTaskArgs{std::move(url), "123456789", "PASSWORD", veltor_agent::pipeline::PipelineConfig{}};
    };

    auto first = spawn_host_task(runtime, args("ws://first.invalid/ws"));
    ASSERT_TRUE(servers.eventually_seen({{"ws://first.invalid/ws"}, 1, 1, 0}));
    first->cancel();
    auto second = spawn_host_task(runtime, args("ws://second.invalid/ws"));
    // Both returned with the first attempt still unwinding, and the second
    // task has not begun beside it.
    EXPECT_EQ(servers.seen(), (SlowToEnd::Seen{{"ws://first.invalid/ws"}, 1, 1, 0}));

    servers.let_go();
    EXPECT_TRUE(servers.eventually_seen({{"ws://first.invalid/ws", "ws://second.invalid/ws"}, 1, 1, 0}));
    second->cancel();
    EXPECT_TRUE(servers.eventually_seen({{"ws://first.invalid/ws", "ws://second.invalid/ws"}, 0, 1, 0}));
}

}  // namespace
}  // namespace veltor_desktop
