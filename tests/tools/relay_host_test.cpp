// The relay in front of a real veltora-host: what the host makes of the
// origins that the relay gives its clients.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "test_support.hpp"
#include "tools/host_process.hpp"
#include "tools/relay_client.hpp"

namespace {

using namespace relay_test;
using relay_test::HostProcess;
namespace fs = std::filesystem;

// A viewer opens a new connection for every try. The host must see all of
// them as one source, or its lock-out would never start.
TEST(RelayWithHost, WrongProofsFromOneAddressLockItOutWhateverTheConnections) {
    veltor_test::TempDir dir;
    const auto relay = start_relay({"127.0.0.1:0", "[]", std::nullopt});
    HostProcess host(dir.path(), relay->endpoint());
    host.wait_for("registered; waiting for a viewer");

    asio::io_context io;
    // One try on a connection of its own; the host's error, after which it
    // challenges again in every case here.
    const auto attempt = [&](const std::string& source, bool right_password) {
        WsClient viewer(io, relay->endpoint(), {source});
        viewer.send(Connect{kHostDevice, ""});
        const std::string nonce = viewer.expect<AuthRequired>().nonce;
        const std::string proof =
            right_password ? crypto::hex_encode(crypto::hmac_sha256(kNormalizedPassword, nonce)) : std::string(64, '0');
        viewer.send(Auth{proof, "", false});
        const std::string message = viewer.expect<Error>().message;
        viewer.expect<AuthRequired>();
        return message;
    };

    for (int i = 1; i <= 4; ++i) EXPECT_EQ(attempt("127.0.0.1", false), "invalid password") << "try " << i;
    EXPECT_EQ(attempt("127.0.0.1", false), "too many attempts, try again in 30s");
    // While the lock runs, the right password from that address is refused too.
    EXPECT_EQ(attempt("127.0.0.1", true).rfind("too many attempts, try again in ", 0), 0u);
    // Another address is another source.
    EXPECT_EQ(attempt("127.0.0.2", false), "invalid password");

    host.wait_for("too many failed access attempts from source 127.0.0.1: locked for 30s");
    const auto records = host.activity();
    ASSERT_EQ(records.size(), 7u) << host.output();
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(records[i], std::make_tuple(std::string("wrong_password"), std::string("127.0.0.1"), std::string()));
    }
    EXPECT_EQ(records[4], std::make_tuple(std::string("locked_out"), std::string("127.0.0.1"), std::string("30s")));
    EXPECT_EQ(std::get<0>(records[5]), "locked_out");
    EXPECT_EQ(std::get<1>(records[5]), "127.0.0.1");
    EXPECT_EQ(records[6], std::make_tuple(std::string("wrong_password"), std::string("127.0.0.2"), std::string()));

    const int status = host.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << host.output();
}

}  // namespace
