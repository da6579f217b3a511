// veltora-host as an operator runs it: its help, and one host per state
// directory.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <string>

#include "test_support.hpp"
#include "tools/host_process.hpp"

namespace {

using relay_test::HostProcess;
namespace asio = boost::asio;

// Nothing listens on the discard port: the hosts keep reconnecting, which is
// all these tests need of them.
const asio::ip::tcp::endpoint kNoServer(asio::ip::make_address("127.0.0.1"), 9);

bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

TEST(HostProgram, HelpNamesWhatAUserSetsAndStartsNothing) {
    veltor_test::TempDir dir;
    HostProcess help(dir.path(), kNoServer, {"--help"});
    const int status = help.wait_exit();
    EXPECT_TRUE(exited_with(status, 0)) << "status " << status << "\n" << help.output();
    const std::string text = help.output();
    for (const char* expected : {"Usage: veltora-host", "--test-pattern", "VELTORA_SERVER", "VELTORA_STATE_DIR",
                                 "VELTORA_PASSWORD", "VELTORA_REQUIRE_APPROVAL", "VELTORA_APPROVAL"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << " missing from:\n" << text;
    }
    EXPECT_EQ(text.find("password:"), std::string::npos) << "a host was started:\n" << text;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "state"));
}

TEST(HostProgram, ASecondHostOnTheSameStateDirectoryIsRefused) {
    veltor_test::TempDir dir;
    HostProcess first(dir.path(), kNoServer);
    first.wait_for("device id:");

    HostProcess second(dir.path(), kNoServer, {}, "second");
    const int refused = second.wait_exit();
    EXPECT_TRUE(exited_with(refused, 1)) << "status " << refused << "\n" << second.output();
    EXPECT_NE(second.output().find("another Veltora host is already using the state directory " +
                                   (dir.path() / "state").string()),
              std::string::npos)
        << second.output();
    EXPECT_EQ(second.output().find("password:"), std::string::npos) << "the second host started:\n"
                                                                    << second.output();

    const int stopped = first.stop();
    EXPECT_TRUE(exited_with(stopped, 0)) << "status " << stopped << "\n" << first.output();
    // The lock goes with the host that held it.
    HostProcess third(dir.path(), kNoServer, {}, "third");
    third.wait_for("device id:");
    const int third_stopped = third.stop();
    EXPECT_TRUE(exited_with(third_stopped, 0)) << "status " << third_stopped << "\n" << third.output();
}

}  // namespace
