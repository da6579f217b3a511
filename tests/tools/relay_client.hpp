// Test clients of the relay: WebSocket and HTTP over real sockets, each
// call run to its end on the test's own io_context.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "relay/relay.hpp"
#include "veltor/crypto.hpp"
#include "veltor_proto/signal.hpp"

namespace relay_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace crypto = veltor::crypto;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace veltor_proto;
using veltor_relay::Config;
using veltor_relay::Relay;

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

inline std::unique_ptr<Relay> start_relay(const Config& config) {
    auto relay = Relay::start(config);
    if (!relay) throw std::runtime_error("relay did not start: " + relay.error().full());
    return std::move(relay).value();
}

// Where a test client connects from. Every 127.x.y.z address reaches the
// loopback interface, so tests have as many source addresses as they need.
struct ClientOptions {
    std::string source = "127.0.0.1";
    // A small receive buffer lets a client that never reads fall behind sooner.
    std::optional<int> receive_buffer;
};

// A signalling client (host, viewer or agent) over a real WebSocket.
class WsClient {
public:
    WsClient(asio::io_context& io, const tcp::endpoint& relay, const ClientOptions& options = {})
        : io_(io), ws_(io) {
        run(io_, open(relay, options));
    }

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

    // Reads until the connection ends, in whatever way; the messages read.
    std::size_t read_until_closed() {
        std::size_t count = 0;
        try {
            while (run(io_, read_text())) ++count;
        } catch (const boost::system::system_error&) {
        }
        return count;
    }

private:
    asio::awaitable<void> open(tcp::endpoint relay, ClientOptions options) {
        tcp::socket& socket = beast::get_lowest_layer(ws_).socket();
        socket.open(tcp::v4());
        if (options.receive_buffer) socket.set_option(asio::socket_base::receive_buffer_size(*options.receive_buffer));
        socket.bind({asio::ip::make_address(options.source), 0});
        co_await beast::get_lowest_layer(ws_).async_connect(relay, asio::use_awaitable);
        socket.set_option(tcp::no_delay(true));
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

// `headers` are set after the default Host ("127.0.0.1"), so they may replace it.
inline asio::awaitable<http::response<http::string_body>> http_request(
    tcp::endpoint relay, http::verb verb, std::string target,
    std::vector<std::pair<http::field, std::string>> headers = {}) {
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    co_await stream.async_connect(relay, asio::use_awaitable);
    http::request<http::empty_body> request{verb, target, 11};
    request.set(http::field::host, "127.0.0.1");
    for (const auto& [field, value] : headers) request.set(field, value);
    co_await http::async_write(stream, request, asio::use_awaitable);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    co_await http::async_read(stream, buffer, response, asio::use_awaitable);
    co_return response;
}

// Whether the relay completes a WebSocket handshake with a client from `options.source`.
inline bool admitted(asio::io_context& io, const tcp::endpoint& relay, const ClientOptions& options = {}) {
    try {
        WsClient probe(io, relay, options);
        return true;
    } catch (const boost::system::system_error&) {
        return false;
    }
}

// Registers `device_id` with `key` over a connection of its own from
// `source`, then leaves: the relay's answer to the proof, as text.
inline asio::awaitable<std::string> register_once(tcp::endpoint relay, std::string device_id,
                                                  const crypto::SigningKey& key, std::string source) {
    websocket::stream<beast::tcp_stream> ws(co_await asio::this_coro::executor);
    tcp::socket& socket = beast::get_lowest_layer(ws).socket();
    socket.open(tcp::v4());
    socket.bind({asio::ip::make_address(source), 0});
    co_await beast::get_lowest_layer(ws).async_connect(relay, asio::use_awaitable);
    co_await ws.async_handshake("127.0.0.1", "/ws", asio::use_awaitable);
    ws.text(true);
    beast::flat_buffer buffer;
    const std::string hello = write(Register{device_id, crypto::hex_encode(key.public_key())});
    co_await ws.async_write(asio::buffer(hello), asio::use_awaitable);
    co_await ws.async_read(buffer, asio::use_awaitable);
    const auto challenge = read(beast::buffers_to_string(buffer.data()));
    if (!challenge || !std::holds_alternative<RegisterChallenge>(*challenge)) co_return "no challenge";
    const std::string nonce = std::get<RegisterChallenge>(*challenge).nonce;
    const std::string proof =
        write(RegisterProof{crypto::hex_encode(key.sign(register_message(device_id, nonce)))});
    co_await ws.async_write(asio::buffer(proof), asio::use_awaitable);
    buffer.clear();
    co_await ws.async_read(buffer, asio::use_awaitable);
    std::string outcome = beast::buffers_to_string(buffer.data());
    // A close the relay does not answer in time changes nothing here.
    (void)co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    co_return outcome;
}

// Binds `count` identifiers from `first` on to `key`, each over a connection
// of its own that then closes, several at a time; how many were registered.
inline std::size_t bind_many(asio::io_context& io, const tcp::endpoint& relay, std::uint64_t first,
                             std::size_t count, const crypto::SigningKey& key) {
    constexpr std::size_t kWorkers = 16;
    std::size_t next = 0, registered = 0, finished = 0;
    const std::string done = write(Registered{});
    for (std::size_t w = 0; w < kWorkers; ++w) {
        asio::co_spawn(io, [&, w]() -> asio::awaitable<void> {
            // Spread over addresses, as many hosts would be.
            const std::string source = "127.0.2." + std::to_string(w + 1);
            while (next < count) {
                const std::string device_id = std::to_string(first + next++);
                if (co_await register_once(relay, device_id, key, source) == done) ++registered;
            }
        }, [&](std::exception_ptr) { ++finished; });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (finished < kWorkers && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_one_for(std::chrono::milliseconds(10));
    }
    if (finished < kWorkers) throw std::runtime_error("timed out binding identifiers");
    return registered;
}

inline crypto::SigningKey key_of(std::uint8_t fill) {
    crypto::Seed seed;
    seed.fill(fill);
    return crypto::SigningKey(seed);
}

}  // namespace relay_test
