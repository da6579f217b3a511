#include "veltor_agent/session/ice.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "test_support.hpp"

namespace {

using veltor_agent::session::IcePolicy;
using veltor_agent::session::IceServer;
using veltor_test::ScopedEnv;
namespace asio = boost::asio;
using asio::ip::tcp;

struct UrlCase {
    const char* name;
    std::optional<std::string> server;
    std::string expected;
};

class IceUrlTest : public testing::TestWithParam<UrlCase> {};

TEST_P(IceUrlTest, DerivesEndpointFromServerVariable) {
    ScopedEnv server("VELTORA_SERVER", GetParam().server);
    EXPECT_EQ(veltor_agent::session::ice_url(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, IceUrlTest,
    testing::Values(UrlCase{"Unset", std::nullopt, "http://127.0.0.1:8080/ice"},
                    UrlCase{"SecureWithSlash", "wss://127.0.0.1:8443/ws/", "https://127.0.0.1:8443/ice"},
                    UrlCase{"RepeatedWs", "ws://127.0.0.1:8080/ws/ws", "http://127.0.0.1:8080/ice"},
                    UrlCase{"TrailingSlash", "ws://127.0.0.1:8080/", "http://127.0.0.1:8080/ice"},
                    UrlCase{"SlashesBeforeWsKept", "ws://127.0.0.1:8080//ws", "http://127.0.0.1:8080//ice"},
                    UrlCase{"HttpKept", "http://example.test/ws", "http://example.test/ice"},
                    UrlCase{"Empty", "", "/ice"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(IceFallback, StunListAndTurnEntry) {
    struct Case {
        std::optional<std::string> stun, turn_url, turn_user, turn_pass;
        std::vector<IceServer> expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, "ignored", "ignored", {{{"stun:stun.l.google.com:19302"}, "", ""}}},
        {"stun:a:1,stun:b:2", std::nullopt, std::nullopt, std::nullopt, {{{"stun:a:1", "stun:b:2"}, "", ""}}},
        {"stun:a:1,", std::nullopt, std::nullopt, std::nullopt, {{{"stun:a:1", ""}, "", ""}}},
        {"stun:a:1, stun:b:2", std::nullopt, std::nullopt, std::nullopt, {{{"stun:a:1", " stun:b:2"}, "", ""}}},
        {"", "turn:t:3478?x=1,y", std::nullopt, std::nullopt,
         {{{""}, "", ""}, {{"turn:t:3478?x=1,y"}, "", ""}}},
        {"stun:a:1", "turn:t:3478", "user", "pass", {{{"stun:a:1"}, "", ""}, {{"turn:t:3478"}, "user", "pass"}}},
    };
    for (const auto& c : cases) {
        ScopedEnv stun("VELTORA_STUN", c.stun), url("VELTORA_TURN_URL", c.turn_url),
            user("VELTORA_TURN_USER", c.turn_user), pass("VELTORA_TURN_PASS", c.turn_pass);
        EXPECT_EQ(veltor_agent::session::fallback_ice_servers(), c.expected) << c.stun.value_or("(unset)");
    }
}

TEST(IcePolicy, OnlyExactRelaySelectsRelay) {
    const std::pair<std::optional<std::string>, IcePolicy> cases[] = {
        {std::nullopt, IcePolicy::All}, {"relay", IcePolicy::Relay}, {"Relay", IcePolicy::All},
        {" relay", IcePolicy::All},     {"relay ", IcePolicy::All},  {"all", IcePolicy::All},
    };
    for (const auto& [value, expected] : cases) {
        ScopedEnv policy("VELTORA_ICE_POLICY", value);
        EXPECT_EQ(veltor_agent::session::ice_policy(), expected) << value.value_or("(unset)");
    }
}

TEST(IceReply, KeepsOnlyUsableEntries) {
    const auto parsed = veltor_agent::session::parse_ice_reply(R"({"iceServers":[
        {"urls":"stun:single-string"},
        {"urls":[1,"stun:kept"],"username":5,"credential":"c"},
        {"urls":[1,2]},
        "not an object",
        {"urls":["turn:t"],"username":"u","credential":"p","extra":true}
    ],"other":1})");
    ASSERT_TRUE(parsed.ok());
    const std::vector<IceServer> expected = {{{"stun:kept"}, "", "c"}, {{"turn:t"}, "u", "p"}};
    EXPECT_EQ(*parsed, expected);
}

TEST(IceReply, UnusableShapesGiveEmptyListAndGarbageIsAnError) {
    for (const char* body : {R"({"iceServers":[]})", R"({"other":[]})", R"([{"urls":["stun:x"]}])", "3"}) {
        const auto parsed = veltor_agent::session::parse_ice_reply(body);
        ASSERT_TRUE(parsed.ok()) << body;
        EXPECT_TRUE(parsed->empty()) << body;
    }
    EXPECT_FALSE(veltor_agent::session::parse_ice_reply("<html>").ok());
    EXPECT_FALSE(veltor_agent::session::parse_ice_reply("{\"iceServers\":[]} trailing").ok());
}

// A one-shot HTTP server on 127.0.0.1 that answers with a canned reply after
// an optional delay.
class CannedServer {
public:
    CannedServer(std::string reply, std::chrono::milliseconds delay = {})
        : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        thread_ = std::thread([this, reply = std::move(reply), delay] {
            boost::system::error_code ec;
            tcp::socket socket(io_);
            acceptor_.accept(socket, ec);
            if (ec) return;
            asio::streambuf request;
            asio::read_until(socket, request, "\r\n\r\n", ec);
            std::this_thread::sleep_for(delay);
            asio::write(socket, asio::buffer(reply), ec);
            socket.shutdown(tcp::socket::shutdown_both, ec);
        });
    }
    ~CannedServer() {
        boost::system::error_code ec;
        acceptor_.close(ec);
        thread_.join();
    }
    std::string server_url() const {
        return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/ws";
    }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

std::string http_reply(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::vector<IceServer> run_ice_servers() {
    asio::io_context io;
    auto result = asio::co_spawn(io, veltor_agent::session::ice_servers(), asio::use_future);
    io.run();
    return result.get();
}

TEST(IceServers, UsesEndpointListOrFallsBack) {
    const std::vector<IceServer> local = {{{"stun:local:1"}, "", ""}};
    struct Case {
        const char* name;
        std::string reply;
        std::chrono::milliseconds delay;
        bool expect_endpoint;
    };
    const Case cases[] = {
        {"Served", http_reply("200 OK", R"({"iceServers":[{"urls":["stun:served:1"]}]})"), {}, true},
        {"EmptyList", http_reply("200 OK", R"({"iceServers":[]})"), {}, false},
        {"Garbage", http_reply("200 OK", "not json"), {}, false},
        {"HttpError", http_reply("500 Internal Server Error", R"({"iceServers":[{"urls":["stun:x"]}]})"), {},
         false},
        {"TooSlow", http_reply("200 OK", R"({"iceServers":[{"urls":["stun:served:1"]}]})"),
         std::chrono::milliseconds(4500), false},
    };
    for (const auto& c : cases) {
        CannedServer server(c.reply, c.delay);
        ScopedEnv base("VELTORA_SERVER", server.server_url());
        ScopedEnv stun("VELTORA_STUN", "stun:local:1");
        ScopedEnv turn("VELTORA_TURN_URL", std::nullopt);
        const auto started = std::chrono::steady_clock::now();
        const auto servers = run_ice_servers();
        const auto took = std::chrono::steady_clock::now() - started;
        if (c.expect_endpoint) {
            EXPECT_EQ(servers, (std::vector<IceServer>{{{"stun:served:1"}, "", ""}})) << c.name;
        } else {
            EXPECT_EQ(servers, local) << c.name;
        }
        EXPECT_LT(took, std::chrono::milliseconds(4000)) << c.name << ": the 3-second limit must hold";
    }
}

TEST(IceServers, UnreachableEndpointFallsBack) {
    ScopedEnv base("VELTORA_SERVER", "ws://127.0.0.1:1/ws");
    ScopedEnv stun("VELTORA_STUN", "stun:local:1");
    ScopedEnv turn("VELTORA_TURN_URL", std::nullopt);
    EXPECT_EQ(run_ice_servers(), (std::vector<IceServer>{{{"stun:local:1"}, "", ""}}));
}

}  // namespace
