// The relay in front of a real veltora-host: what the host makes of the
// origins that the relay gives its clients.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include <variant>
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
    // The lock is recorded once; the try refused while it runs is answered only.
    ASSERT_EQ(records.size(), 6u) << host.output();
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(records[i], std::make_tuple(std::string("wrong_password"), std::string("127.0.0.1"), std::string()));
    }
    EXPECT_EQ(records[4], std::make_tuple(std::string("locked_out"), std::string("127.0.0.1"), std::string("30s")));
    EXPECT_EQ(records[5], std::make_tuple(std::string("wrong_password"), std::string("127.0.0.2"), std::string()));

    const int status = host.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << host.output();
}

// The host keeps one challenge for every source, and each connect it reads
// replaces it. Two clients of one device each get a challenge that is still
// the host's when they answer it, and each proof is judged, and recorded,
// as its own source's.
TEST(RelayWithHost, ClientsConnectingTogetherEachGetAChallengeTheyCanAnswer) {
    veltor_test::TempDir dir;
    const auto relay = start_relay({"127.0.0.1:0", "[]", std::nullopt});
    HostProcess host(dir.path(), relay->endpoint(), {"--test-pattern"});
    host.wait_for("registered; waiting for a viewer");
    const auto proof_of = [](const std::string& nonce) {
        return crypto::hex_encode(crypto::hmac_sha256(kNormalizedPassword, nonce));
    };

    // One client connects while the other holds a challenge it has not yet
    // answered.
    {
        asio::io_context io;
        WsClient wrong(io, relay->endpoint(), {"127.0.0.1"});
        wrong.send(Connect{kHostDevice, ""});
        wrong.expect<AuthRequired>();
        WsClient right(io, relay->endpoint(), {"127.0.0.2"});
        right.send(Connect{kHostDevice, ""});
        wrong.send(Auth{std::string(64, '0'), "", false});
        EXPECT_EQ(wrong.expect<Error>().message, "invalid password");
        const std::string nonce = right.expect<AuthRequired>().nonce;
        right.send(Auth{proof_of(nonce), "", false});
        right.expect<Offer>();
    }

    // Two clients at once, each on a thread of its own, answering whatever
    // challenge they are given: both are admitted, one after the other.
    const auto admitted = [&](const std::string& source) -> std::string {
        try {
            asio::io_context io;
            WsClient viewer(io, relay->endpoint(), {source});
            viewer.send(Connect{kHostDevice, ""});
            for (;;) {
                const auto signal = viewer.receive();
                if (!signal) return "closed";
                if (const auto* challenge = std::get_if<AuthRequired>(&*signal)) {
                    viewer.send(Auth{proof_of(challenge->nonce), "", false});
                } else if (std::holds_alternative<Offer>(*signal)) {
                    return "offer";
                } else if (const auto* error = std::get_if<Error>(&*signal)) {
                    return error->message;
                }
            }
        } catch (const std::exception& e) {
            return e.what();
        }
    };
    std::string third, fourth;
    std::thread other([&] { fourth = admitted("127.0.0.4"); });
    third = admitted("127.0.0.3");
    other.join();
    EXPECT_EQ(third, "offer");
    EXPECT_EQ(fourth, "offer");

    using Record = std::tuple<std::string, std::string, std::string>;
    auto records = host.activity();
    ASSERT_EQ(records.size(), 4u) << host.output();
    EXPECT_EQ(records[0], Record("wrong_password", "127.0.0.1", ""));
    EXPECT_EQ(records[1], Record("connected", "127.0.0.2", ""));
    std::sort(records.begin() + 2, records.end());
    EXPECT_EQ(records[2], Record("connected", "127.0.0.3", ""));
    EXPECT_EQ(records[3], Record("connected", "127.0.0.4", ""));

    const int status = host.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << host.output();
}

// A host away while strangers fill the relay's table finds its identifier
// still its own when it comes back, and stays the same device.
TEST(RelayWithHost, AHostComingBackKeepsItsIdentifierAfterStrangersFilledTheTable) {
    veltor_test::TempDir dir;
    Config config{"127.0.0.1:0", "[]", std::nullopt};
    config.limits.new_devices_per_source = config.limits.new_devices_per_network = {1'000'000, 1ms};
    const auto relay = start_relay(config);
    {
        HostProcess host(dir.path(), relay->endpoint(), {"--test-pattern"});
        host.wait_for("registered; waiting for a viewer");
        const int status = host.stop();
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << host.output();
    }

    asio::io_context io;
    const std::size_t table = config.limits.devices;
    EXPECT_EQ(bind_many(io, relay->endpoint(), 300'000'000, table, key_of(7)), table - 1);
    EXPECT_EQ(run(io, register_once(relay->endpoint(), kHostDevice, key_of(8), "127.0.3.1")),
              write(Error{"device id is registered to another device"}));

    HostProcess back(dir.path(), relay->endpoint(), {"--test-pattern"}, "host-back");
    back.wait_for("registered; waiting for a viewer");
    WsClient viewer(io, relay->endpoint());
    viewer.send(Connect{kHostDevice, ""});
    viewer.expect<AuthRequired>();
    EXPECT_EQ(back.output().find("another device"), std::string::npos) << back.output();
}

}  // namespace
