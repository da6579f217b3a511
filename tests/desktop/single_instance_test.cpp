#include "single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "test_support.hpp"

namespace veltor_desktop {
namespace {

// Collects the hand-overs the running copy receives.
struct Launches {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<std::string>> args;
    std::vector<std::string> cwds;

    SingleInstance::OnSecondLaunch callback() {
        return [this](std::vector<std::string> a, std::string cwd) {
            std::lock_guard lock(mutex);
            args.push_back(std::move(a));
            cwds.push_back(std::move(cwd));
            changed.notify_all();
        };
    }
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return args.size() >= n; });
    }
};

TEST(SingleInstance, ALaterStartHandsOverItsArgumentsAndTheFirstHearsEachOne) {
    veltor_test::TempDir dir;
    const auto socket = dir.path() / "instance.sock";
    Launches launches;
    SingleInstance first(socket, {"veltora"}, launches.callback());
    ASSERT_EQ(first.role(), SingleInstance::Role::Primary);

    SingleInstance second(socket, {"veltora", "--minimized"}, [](auto, auto) { FAIL() << "second listens"; });
    EXPECT_EQ(second.role(), SingleInstance::Role::HandedOver);
    SingleInstance third(socket, {"veltora", "x y"}, [](auto, auto) {});
    EXPECT_EQ(third.role(), SingleInstance::Role::HandedOver);

    ASSERT_TRUE(launches.wait_for(2));
    EXPECT_EQ(launches.args[0], (std::vector<std::string>{"veltora", "--minimized"}));
    EXPECT_EQ(launches.args[1], (std::vector<std::string>{"veltora", "x y"}));
    EXPECT_EQ(launches.cwds[0], std::filesystem::current_path().string());
}

TEST(SingleInstance, ASocketLeftByACrashedCopyIsTakenOver) {
    veltor_test::TempDir dir;
    const auto socket = dir.path() / "instance.sock";
    {
        // Bound and closed without unlinking: the file stays, nobody listens.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, socket.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    ASSERT_TRUE(std::filesystem::exists(socket));
    Launches launches;
    SingleInstance first(socket, {"veltora"}, launches.callback());
    EXPECT_EQ(first.role(), SingleInstance::Role::Primary);
    SingleInstance second(socket, {"veltora"}, [](auto, auto) {});
    EXPECT_EQ(second.role(), SingleInstance::Role::HandedOver);
    EXPECT_TRUE(launches.wait_for(1));
}

TEST(SingleInstance, AStartThatSendsNothingDoesNotStopTheListener) {
    veltor_test::TempDir dir;
    const auto socket = dir.path() / "instance.sock";
    Launches launches;
    SingleInstance first(socket, {"veltora"}, launches.callback());
    ASSERT_EQ(first.role(), SingleInstance::Role::Primary);
    // A client that connects and then says nothing and keeps the connection.
    const int idle = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
    ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    SingleInstance second(socket, {"veltora", "later"}, [](auto, auto) {});
    EXPECT_EQ(second.role(), SingleInstance::Role::HandedOver);
    ASSERT_TRUE(launches.wait_for(2));
    EXPECT_EQ(launches.args[1], (std::vector<std::string>{"veltora", "later"}));
    ::close(idle);
}

TEST(SingleInstance, AfterTheFirstEndsTheNextStartIsFirstAgain) {
    veltor_test::TempDir dir;
    const auto socket = dir.path() / "instance.sock";
    { SingleInstance first(socket, {"veltora"}, [](auto, auto) {}); }
    EXPECT_FALSE(std::filesystem::exists(socket));
    SingleInstance again(socket, {"veltora"}, [](auto, auto) {});
    EXPECT_EQ(again.role(), SingleInstance::Role::Primary);
}

TEST(InstanceSocketPath, OnePerStateDirectoryInTheRuntimeFolder) {
    veltor_test::ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/4242");
    const auto a = instance_socket_path("/home/a/.veltor");
    EXPECT_EQ(a.parent_path(), "/run/user/4242");
    EXPECT_EQ(a, instance_socket_path("/home/a/./.veltor/"));
    EXPECT_NE(a, instance_socket_path("/home/b/.veltor"));
}

}  // namespace
}  // namespace veltor_desktop
