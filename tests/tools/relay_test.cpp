#include "relay/relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "test_support.hpp"
#include "veltor/crypto.hpp"
#include "veltor/log.hpp"
#include "veltor_proto/signal.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace crypto = veltor::crypto;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace veltor_proto;
using veltor_relay::Config;
using veltor_relay::Relay;

constexpr const char* kDevice = "123456789";
constexpr const char* kIceServers = R"([{"urls":["stun:stun.example.org:3478"]},{"urls":["turn:turn.example.org"],"username":"u","credential":"p"}])";

// Runs `op` on the test's io_context until it is done. A relay that never
// answers fails the test after a generous deadline instead of hanging it.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> op) {
    auto future = asio::co_spawn(io, std::move(op), asio::use_future);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (future.wait_for(0s) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("timed out waiting for the relay");
        io.restart();
        io.run_one_for(10ms);
    }
    return future.get();
}

std::unique_ptr<Relay> start_relay(const Config& config) {
    auto relay = Relay::start(config);
    if (!relay) throw std::runtime_error("relay did not start: " + relay.error().full());
    return std::move(relay).value();
}

// A signalling client (host, viewer or agent) over a real WebSocket.
class WsClient {
public:
    WsClient(asio::io_context& io, const tcp::endpoint& relay) : io_(io), ws_(io) { run(io_, open(relay)); }

    void send(const Signal& signal) { send_text(write(signal)); }
    void send_text(std::string text) { run(io_, write_text(std::move(text))); }

    // The next message, or nothing once the relay has closed the connection.
    std::optional<Signal> receive() {
        const auto text = run(io_, read_text());
        if (!text) return std::nullopt;
        auto parsed = read(*text);
        if (!parsed) throw std::runtime_error("relay sent an unreadable message: " + *text);
        return std::move(parsed).value();
    }

    template <typename T>
    T expect() {
        const auto signal = receive();
        if (!signal) throw std::runtime_error("connection closed while a message was expected");
        if (!std::holds_alternative<T>(*signal)) throw std::runtime_error("unexpected message " + write(*signal));
        return std::get<T>(*signal);
    }

    void expect_closed() {
        if (const auto signal = receive()) FAIL() << "expected the relay to close, got " << write(*signal);
    }

    void close() { run(io_, close_socket()); }

private:
    asio::awaitable<void> open(tcp::endpoint relay) {
        co_await beast::get_lowest_layer(ws_).async_connect(relay, asio::use_awaitable);
        beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true));
        co_await ws_.async_handshake("127.0.0.1", "/ws", asio::use_awaitable);
        ws_.text(true);
    }

    asio::awaitable<void> write_text(std::string text) {
        co_await ws_.async_write(asio::buffer(text), asio::use_awaitable);
    }

    asio::awaitable<std::optional<std::string>> read_text() {
        beast::flat_buffer buffer;
        auto [ec, size] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset) {
            co_return std::nullopt;
        }
        if (ec) throw boost::system::system_error(ec);
        co_return beast::buffers_to_string(buffer.data());
    }

    asio::awaitable<void> close_socket() {
        co_await ws_.async_close(websocket::close_code::normal, asio::use_awaitable);
    }

    asio::io_context& io_;
    websocket::stream<beast::tcp_stream> ws_;
};

asio::awaitable<http::response<http::string_body>> http_request(tcp::endpoint relay, http::verb verb,
                                                               std::string target) {
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    co_await stream.async_connect(relay, asio::use_awaitable);
    http::request<http::empty_body> request{verb, target, 11};
    request.set(http::field::host, "127.0.0.1");
    co_await http::async_write(stream, request, asio::use_awaitable);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    co_await http::async_read(stream, buffer, response, asio::use_awaitable);
    co_return response;
}

crypto::SigningKey key_of(std::uint8_t fill) {
    crypto::Seed seed;
    seed.fill(fill);
    return crypto::SigningKey(seed);
}

void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

class RelayTest : public ::testing::Test {
protected:
    RelayTest() {
        write_file(www() / "index.html", "<p>viewer</p>");
        write_file(www() / "app.js", "console.log(1)");
        write_file(www() / "style.css", "p{}");
        write_file(www() / "config.json", "{}");
        write_file(www() / "icon.svg", "<svg/>");
        write_file(www() / "logo.png", "PNG");
        write_file(www() / "viewer.wasm", "WASM");
        write_file(www() / "sub" / "index.html", "<p>sub</p>");
        write_file(secret(), "TOP SECRET");
        fs::create_symlink(secret(), www() / "leak.txt");
        fs::create_directory_symlink(dir_.path(), www() / "outside");
        relay_ = start_relay({"127.0.0.1:0", kIceServers, www()});
    }

    fs::path www() const { return dir_.path() / "www"; }
    fs::path secret() const { return dir_.path() / "secret.txt"; }

    std::unique_ptr<WsClient> client() { return std::make_unique<WsClient>(io_, relay_->endpoint()); }

    // The message that ends the registration of `device_id` with `key`.
    Signal register_with(WsClient& host, const std::string& device_id, const crypto::SigningKey& key) {
        host.send(Register{device_id, crypto::hex_encode(key.public_key())});
        const auto challenge = host.expect<RegisterChallenge>();
        host.send(RegisterProof{crypto::hex_encode(key.sign(register_message(device_id, challenge.nonce)))});
        const auto outcome = host.receive();
        if (!outcome) throw std::runtime_error("relay closed during registration");
        return *outcome;
    }

    std::unique_ptr<WsClient> registered_host(const std::string& device_id, const crypto::SigningKey& key) {
        auto host = client();
        const Signal outcome = register_with(*host, device_id, key);
        if (!std::holds_alternative<Registered>(outcome)) throw std::runtime_error("not registered: " + write(outcome));
        return host;
    }

    http::response<http::string_body> get(const std::string& target, http::verb verb = http::verb::get) {
        return run(io_, http_request(relay_->endpoint(), verb, target));
    }

    asio::io_context io_;  // first, so that it outlives every client
    veltor_test::TempDir dir_;
    std::unique_ptr<Relay> relay_;
    const crypto::SigningKey key_ = key_of(1);
};

TEST_F(RelayTest, RegistrationWithTheDeviceKeySucceeds) {
    auto host = client();
    host->send(Register{kDevice, crypto::hex_encode(key_.public_key())});
    const auto challenge = host->expect<RegisterChallenge>();
    EXPECT_EQ(challenge.nonce.size(), 32u);
    EXPECT_TRUE(crypto::hex_decode(challenge.nonce).has_value());
    host->send(RegisterProof{crypto::hex_encode(key_.sign(register_message(kDevice, challenge.nonce)))});
    host->expect<Registered>();

    auto other = client();
    const auto second = [&] {
        other->send(Register{"987654321", crypto::hex_encode(key_.public_key())});
        return other->expect<RegisterChallenge>();
    }();
    EXPECT_NE(second.nonce, challenge.nonce);
}

struct ProofCase {
    std::string name;
    std::function<std::string(const crypto::SigningKey& key, const std::string& nonce)> signature;
};

class RegistrationProof : public RelayTest, public ::testing::WithParamInterface<ProofCase> {};

TEST_P(RegistrationProof, IsRefusedAndTheConnectionClosed) {
    auto host = client();
    host->send(Register{kDevice, crypto::hex_encode(key_.public_key())});
    const auto challenge = host->expect<RegisterChallenge>();
    host->send(RegisterProof{GetParam().signature(key_, challenge.nonce)});
    EXPECT_EQ(host->expect<Error>().message, "registration proof is invalid");
    host->expect_closed();

    // The refused attempt bound nothing: another key may still take the identifier.
    auto other = client();
    EXPECT_TRUE(std::holds_alternative<Registered>(register_with(*other, kDevice, key_of(2))));
}

INSTANTIATE_TEST_SUITE_P(
    Relay, RegistrationProof,
    ::testing::Values(
        ProofCase{"SignedByAnotherKey",
                  [](const crypto::SigningKey&, const std::string& nonce) {
                      return crypto::hex_encode(key_of(9).sign(register_message(kDevice, nonce)));
                  }},
        ProofCase{"OverAnotherNonce",
                  [](const crypto::SigningKey& key, const std::string&) {
                      return crypto::hex_encode(key.sign(register_message(kDevice, "00112233")));
                  }},
        ProofCase{"OverAnotherDeviceId",
                  [](const crypto::SigningKey& key, const std::string& nonce) {
                      return crypto::hex_encode(key.sign(register_message("987654321", nonce)));
                  }},
        ProofCase{"Truncated",
                  [](const crypto::SigningKey& key, const std::string& nonce) {
                      return crypto::hex_encode(key.sign(register_message(kDevice, nonce))).substr(0, 126);
                  }},
        ProofCase{"NotHex", [](const crypto::SigningKey&, const std::string&) { return std::string(128, 'z'); }},
        ProofCase{"Empty", [](const crypto::SigningKey&, const std::string&) { return std::string(); }}),
    [](const auto& test) { return test.param.name; });

TEST_F(RelayTest, MalformedRegisterIsRefused) {
    const std::string key = crypto::hex_encode(key_.public_key());
    const struct {
        Register message;
        std::string error;
    } cases[] = {
        {{kDevice, key.substr(0, 62)}, "public key must be 64 hexadecimal digits"},
        {{kDevice, key + "00"}, "public key must be 64 hexadecimal digits"},
        {{kDevice, std::string(64, 'g')}, "public key must be 64 hexadecimal digits"},
        {{kDevice, ""}, "public key must be 64 hexadecimal digits"},
        {{"", key}, "device id is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(write(c.message));
        auto host = client();
        host->send(c.message);
        EXPECT_EQ(host->expect<Error>().message, c.error);
        host->expect_closed();
    }
}

TEST_F(RelayTest, IdentifierStaysWithTheFirstKeyThatProvedIt) {
    auto first = registered_host(kDevice, key_);

    auto intruder = client();
    const Signal refused = register_with(*intruder, kDevice, key_of(2));
    ASSERT_TRUE(std::holds_alternative<Error>(refused)) << write(refused);
    EXPECT_EQ(std::get<Error>(refused).message, "device id is registered to another device");
    intruder->expect_closed();

    // Also while its device is offline.
    first->close();
    auto later = client();
    EXPECT_EQ(register_with(*later, kDevice, key_of(2)), Signal{Error{"device id is registered to another device"}});

    auto back = client();
    EXPECT_EQ(register_with(*back, kDevice, key_), Signal{Registered{}});
}

TEST_F(RelayTest, SameKeyRegisteringAgainReplacesTheOldConnection) {
    auto old_host = registered_host(kDevice, key_);
    auto viewer = client();
    viewer->send(Connect{kDevice, ""});
    const auto connect = old_host->expect<Connect>();

    auto new_host = registered_host(kDevice, key_);
    old_host->expect<Error>();
    old_host->expect_closed();

    // The viewer was not told that the device went offline; it now talks to the new connection.
    viewer->send(Auth{"proof", "", false});
    EXPECT_EQ(new_host->expect<Auth>(), (Auth{"proof", "", false}));
    new_host->send(AwaitingApproval{});
    viewer->expect<AwaitingApproval>();
    viewer->send(Connect{kDevice, ""});
    EXPECT_EQ(new_host->expect<Connect>(), connect);
}

TEST_F(RelayTest, ConnectReachesTheHostWithAnOriginPerClientConnection) {
    auto host = registered_host(kDevice, key_);

    auto first = client();
    first->send(Connect{kDevice, "forged-origin"});
    const auto forwarded = host->expect<Connect>();
    EXPECT_EQ(forwarded.device_id, kDevice);
    EXPECT_NE(forwarded.origin, "forged-origin");
    EXPECT_NE(forwarded.origin.find("127.0.0.1"), std::string::npos) << forwarded.origin;

    first->send(Connect{kDevice, "another-forgery"});
    EXPECT_EQ(host->expect<Connect>().origin, forwarded.origin);

    auto second = client();
    second->send(Connect{kDevice, forwarded.origin});
    const auto other = host->expect<Connect>();
    EXPECT_NE(other.origin, forwarded.origin);
    EXPECT_FALSE(other.origin.empty());
}

TEST_F(RelayTest, RelaysEveryMessageBetweenHostAndClient) {
    auto host = registered_host(kDevice, key_);
    auto viewer = client();
    viewer->send(Connect{kDevice, ""});
    host->expect<Connect>();

    const std::string candidate =
        R"({"candidate":"candidate:1 1 UDP 2122 192.0.2.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"u"})";
    const struct {
        bool from_host;
        Signal signal;
    } exchange[] = {
        {true, AuthRequired{"0123456789abcdef0123456789abcdef"}},
        {false, Auth{"ab12", "cred-1", true}},
        {true, Error{"wrong password"}},
        {true, AwaitingApproval{}},
        {true, Offer{"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"}},
        {false, Answer{"v=0\r\n", "cafe"}},
        {true, Ice{candidate}},
        {false, Ice{candidate}},
        {false, Bye{}},
    };
    for (const auto& step : exchange) {
        SCOPED_TRACE(write(step.signal));
        WsClient& sender = step.from_host ? *host : *viewer;
        WsClient& receiver = step.from_host ? *viewer : *host;
        // A frame that is no signalling message is dropped without harm.
        sender.send_text("not json");
        sender.send(step.signal);
        EXPECT_EQ(receiver.receive(), std::optional<Signal>(step.signal));
    }
}

TEST_F(RelayTest, HostTalksToTheClientThatConnectedLast) {
    auto host = registered_host(kDevice, key_);
    auto first = client();
    first->send(Connect{kDevice, ""});
    const auto first_origin = host->expect<Connect>().origin;
    auto second = client();
    second->send(Connect{kDevice, ""});
    host->expect<Connect>();

    host->send(AuthRequired{"for-second"});
    EXPECT_EQ(second->expect<AuthRequired>().nonce, "for-second");

    // A replaced client no longer speaks to the host, until it connects again.
    first->send(Auth{"from-first", "", false});
    first->send(Connect{kDevice, ""});
    EXPECT_EQ(host->expect<Connect>().origin, first_origin);
    host->send(AuthRequired{"for-first"});
    EXPECT_EQ(first->expect<AuthRequired>().nonce, "for-first");

    // A client that leaves is not announced to the host.
    first->close();
    auto third = client();
    third->send(Connect{kDevice, ""});
    EXPECT_NE(host->expect<Connect>().origin, first_origin);

    // When the host leaves, its clients are told; the second never saw "for-first".
    host->close();
    for (WsClient* viewer : {second.get(), third.get()}) {
        EXPECT_EQ(viewer->expect<Error>().message, "device went offline");
        viewer->expect_closed();
    }
}

TEST_F(RelayTest, ConnectToAnOfflineDeviceIsRefused) {
    auto unknown = client();
    unknown->send(Connect{"999999999", ""});
    EXPECT_EQ(unknown->expect<Error>().message, "device is offline");
    unknown->expect_closed();

    registered_host(kDevice, key_)->close();
    auto late = client();
    late->send(Connect{kDevice, ""});
    EXPECT_EQ(late->expect<Error>().message, "device is offline");
    late->expect_closed();
}

TEST_F(RelayTest, FirstMessageMustRegisterOrConnect) {
    for (const Signal& first : {Signal{Auth{"ab", "", false}}, Signal{RegisterProof{"00"}}, Signal{Offer{"v=0"}}}) {
        SCOPED_TRACE(write(first));
        auto stranger = client();
        stranger->send(first);
        EXPECT_EQ(stranger->expect<Error>().message, "send register or connect first");
        stranger->expect_closed();
    }
}

TEST_F(RelayTest, OversizedMessageClosesTheConnection) {
    auto host = registered_host(kDevice, key_);
    auto viewer = client();
    viewer->send(Connect{kDevice, ""});
    host->expect<Connect>();

    viewer->send(Offer{std::string(1 << 20, 'x')});
    viewer->expect_closed();
    // Only the oversized client is gone.
    auto next = client();
    next->send(Connect{kDevice, ""});
    host->expect<Connect>();
}

TEST_F(RelayTest, IceEndpointAnswersTheConfiguredList) {
    const auto response = get("/ice");
    EXPECT_EQ(response.result(), http::status::ok);
    EXPECT_EQ(response[http::field::content_type], "application/json");
    EXPECT_EQ(nlohmann::json::parse(response.body()),
              (nlohmann::json{{"iceServers", nlohmann::json::parse(kIceServers)}}));

    EXPECT_EQ(get("/ice", http::verb::post).result(), http::status::method_not_allowed);
}

TEST_F(RelayTest, IceEndpointDefaultsToAnEmptyList) {
    const auto relay = start_relay({"127.0.0.1:0", "[]", std::nullopt});
    const auto response = run(io_, http_request(relay->endpoint(), http::verb::get, "/ice"));
    EXPECT_EQ(response.body(), R"({"iceServers":[]})");
    // Without a directory no file is served.
    EXPECT_EQ(run(io_, http_request(relay->endpoint(), http::verb::get, "/")).result(), http::status::not_found);
}

TEST_F(RelayTest, ServesTheFilesOfItsDirectory) {
    const struct {
        std::string target;
        std::string type;
        std::string body;
    } cases[] = {
        {"/", "text/html; charset=utf-8", "<p>viewer</p>"},
        {"/index.html", "text/html; charset=utf-8", "<p>viewer</p>"},
        {"/app.js", "text/javascript; charset=utf-8", "console.log(1)"},
        {"/app.js?v=2", "text/javascript; charset=utf-8", "console.log(1)"},
        {"/%61pp.js", "text/javascript; charset=utf-8", "console.log(1)"},
        {"/style.css", "text/css; charset=utf-8", "p{}"},
        {"/config.json", "application/json", "{}"},
        {"/icon.svg", "image/svg+xml", "<svg/>"},
        {"/logo.png", "image/png", "PNG"},
        {"/viewer.wasm", "application/wasm", "WASM"},
        {"/sub", "text/html; charset=utf-8", "<p>sub</p>"},
        {"/sub/", "text/html; charset=utf-8", "<p>sub</p>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto response = get(c.target);
        EXPECT_EQ(response.result(), http::status::ok);
        EXPECT_EQ(response[http::field::content_type], c.type);
        EXPECT_EQ(response.body(), c.body);
    }
    EXPECT_EQ(get("/missing.js").result(), http::status::not_found);
}

TEST_F(RelayTest, NoRequestReachesOutsideItsDirectory) {
    const std::string absolute = secret().string();
    std::string encoded_absolute;
    for (const char c : absolute) encoded_absolute += c == '/' ? std::string("%2F") : std::string(1, c);
    const std::vector<std::string> targets = {
        "/../secret.txt",
        "/sub/../../secret.txt",
        "/%2e%2e/secret.txt",
        "/%2E%2E%2Fsecret.txt",
        "/..%2fsecret.txt",
        "/sub/%2e%2e/%2e%2e/secret.txt",
        "/" + absolute,
        "/" + encoded_absolute,
        "/leak.txt",
        "/outside/secret.txt",
        "http://127.0.0.1/../secret.txt",
        absolute,
        "/secret.txt%00.html",
        "/%zz",
    };
    for (const auto& target : targets) {
        SCOPED_TRACE(target);
        const auto response = get(target);
        EXPECT_EQ(response.result(), http::status::not_found);
        EXPECT_EQ(response.body().find("SECRET"), std::string::npos);
    }
}

TEST_F(RelayTest, LogsRegistrationsConnectionsAndRefusals) {
    const veltor_test::LogCapture lines;
    {
        auto host = registered_host(kDevice, key_);
        auto viewer = client();
        viewer->send(Connect{kDevice, ""});
        host->expect<Connect>();
        auto intruder = client();
        register_with(*intruder, kDevice, key_of(2));
        auto lost = client();
        lost->send(Connect{"999999999", ""});
        lost->expect<Error>();
    }
    relay_.reset();  // joins the relay's thread, so every line is written

    const std::string log = lines.text();
    for (const std::string expected : {
             "info veltor_relay: device 123456789 registered from 127.0.0.1:",
             "info veltor_relay: client-",
             "warning veltor_relay: refused registration of device 123456789 from 127.0.0.1:",
             ": device id is registered to another device",
             "warning veltor_relay: refused connection from 127.0.0.1:",
         }) {
        EXPECT_NE(log.find(expected), std::string::npos) << expected << "\nin:\n" << log;
    }
}

TEST(RelayCommandLine, ReadsItsThreeOptions) {
    const std::vector<std::string> args = {"--listen", "0.0.0.0:9000", "--ice-servers", "[]", "--static", "/srv/www"};
    const auto config = veltor_relay::parse_command_line(args);
    ASSERT_TRUE(config.ok()) << config.error().full();
    EXPECT_EQ(config->listen, "0.0.0.0:9000");
    EXPECT_EQ(config->ice_servers, "[]");
    EXPECT_EQ(config->static_dir, fs::path("/srv/www"));

    const auto defaults = veltor_relay::parse_command_line(std::vector<std::string>{});
    ASSERT_TRUE(defaults.ok());
    EXPECT_EQ(defaults->listen, "127.0.0.1:8080");
    EXPECT_EQ(defaults->ice_servers, "[]");
    EXPECT_FALSE(defaults->static_dir.has_value());
}

TEST(RelayCommandLine, RejectsWhatItDoesNotKnow) {
    const std::vector<std::vector<std::string>> cases = {
        {"--port", "80"}, {"--listen"}, {"stray"}, {"--listen", "a:1", "--listen", "b:2"}, {"--help"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front());
        EXPECT_FALSE(veltor_relay::parse_command_line(args).ok());
    }
}

TEST(RelayStart, RefusesAnUnusableConfiguration) {
    veltor_test::TempDir dir;
    write_file(dir.path() / "file", "x");
    const struct {
        Config config;
        std::string error;
    } cases[] = {
        {{"127.0.0.1:0", R"({"iceServers":[]})", std::nullopt}, "--ice-servers must be a JSON array, got object"},
        {{"127.0.0.1:0", "[{", std::nullopt}, "--ice-servers is not valid JSON"},
        {{"127.0.0.1", "[]", std::nullopt}, "--listen expects HOST:PORT"},
        {{"127.0.0.1:65536", "[]", std::nullopt}, "--listen expects HOST:PORT"},
        {{":8080", "[]", std::nullopt}, "--listen expects HOST:PORT"},
        {{"127.0.0.1:0", "[]", dir.path() / "missing"}, "--static"},
        {{"127.0.0.1:0", "[]", dir.path() / "file"}, "is not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config.listen + " " + c.config.ice_servers);
        const auto relay = Relay::start(c.config);
        ASSERT_FALSE(relay.ok());
        EXPECT_NE(relay.error().full().find(c.error), std::string::npos) << relay.error().full();
    }

    const auto taken = start_relay({"127.0.0.1:0", "[]", std::nullopt});
    const std::string address = "127.0.0.1:" + std::to_string(taken->endpoint().port());
    const auto second = Relay::start({address, "[]", std::nullopt});
    ASSERT_FALSE(second.ok());
    EXPECT_NE(second.error().full().find("could not listen on " + address), std::string::npos);
}

}  // namespace
