#include "runtime.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "test_support.hpp"
#include "veltor_agent/pipeline.hpp"

namespace veltor_desktop {
namespace {

// A loopback listener that accepts the host task's signalling connection
// and never answers it.
class SilentServer {
public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 4);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentServer() { ::close(fd_); }
    int port() const { return port_; }

    // The accepted connection, or -1 when none came within `ms`.
    int accept_within(int ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return -1;
        return ::accept(fd_, nullptr, nullptr);
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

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

}  // namespace
}  // namespace veltor_desktop
