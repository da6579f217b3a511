#include "veltor_agent/host/signaling_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <string_view>
#include <type_traits>
#include <utility>

#include "net_url.hpp"
#include "task_abort.hpp"

namespace veltor_agent::host {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using detail::stop_if_aborted;
using veltor::Status;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

template <typename Stream>
class WebSocket final : public SignalingClient {
public:
    explicit WebSocket(const asio::any_io_executor& executor) : ws_(executor) { limit(); }
    WebSocket(const asio::any_io_executor& executor, std::unique_ptr<ssl::context> tls)
        : tls_(std::move(tls)), ws_(executor, *tls_) {
        limit();
    }

    websocket::stream<Stream>& stream() { return ws_; }

    awaitable<beast::error_code> write_text(const std::string& text) override {
        ws_.text(true);
        const auto [ec, written] = co_await ws_.async_write(asio::buffer(text), use_tuple);
        co_return ec;
    }

    awaitable<beast::error_code> ping() override {
        const websocket::ping_data empty;
        const auto [ec] = co_await ws_.async_ping(empty, use_tuple);
        co_return ec;
    }

    awaitable<Received> read() override {
        // Read straight into the string the loop will keep: no copy per frame.
        Received received;
        auto buffer = asio::dynamic_buffer(received.data);
        const auto [ec, size] = co_await ws_.async_read(buffer, use_tuple);
        if (ec == websocket::error::message_too_big) {
            co_return Received{make_error_code(boost::system::errc::message_size), false, {}};
        }
        // The host tells a closed connection from a broken one by end of stream.
        if (ec == websocket::error::closed) co_return Received{asio::error::eof, false, {}};
        if (ec) co_return Received{ec, false, {}};
        received.text = ws_.got_text();
        co_return received;
    }

    void drop() override { beast::get_lowest_layer(ws_).close(); }

private:
    // Beast's default would let one frame make the host hold 16 MiB.
    void limit() { ws_.read_message_max(kMaxSignalMessage); }

    std::unique_ptr<ssl::context> tls_;  // outlives the stream that uses it
    websocket::stream<Stream> ws_;
};

using PlainSocket = WebSocket<beast::tcp_stream>;
using TlsSocket = WebSocket<beast::ssl_stream<beast::tcp_stream>>;

using net::ServerAddress;

veltor::Result<ServerAddress> parse_server_url(std::string_view url) {
    return net::parse_server_url(url, boost::urls::scheme::ws, boost::urls::scheme::wss);
}

bool is_ip_address(const std::string& host) {
    beast::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// Connects, secures (for wss) and opens the WebSocket, all within `limit`:
// the TCP stream's deadline closes the socket of a server that stalls.
template <typename Stream>
awaitable<Status> handshake(websocket::stream<Stream>& ws, const tcp::resolver::results_type& addresses,
                            const ServerAddress& address, std::chrono::milliseconds limit) {
    beast::tcp_stream& tcp_layer = beast::get_lowest_layer(ws);
    tcp_layer.expires_after(limit);
    const auto [connect_ec, endpoint] = co_await tcp_layer.async_connect(addresses, use_tuple);
    if (connect_ec) {
        co_await stop_if_aborted();
        co_return veltor::Error(connect_ec.message());
    }
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
        auto& tls = ws.next_layer();
        // Server names are for host names only, never for address literals.
        if (!is_ip_address(address.host) && !SSL_set_tlsext_host_name(tls.native_handle(), address.host.c_str())) {
            co_return veltor::Error("could not set the TLS server name");
        }
        tls.set_verify_callback(ssl::host_name_verification(address.host));
        const auto [tls_ec] = co_await tls.async_handshake(ssl::stream_base::client, use_tuple);
        if (tls_ec) {
            co_await stop_if_aborted();
            co_return veltor::Error(tls_ec.message());
        }
    }
    const auto [ws_ec] = co_await ws.async_handshake(address.host_header, address.target, use_tuple);
    if (ws_ec) {
        co_await stop_if_aborted();
        co_return veltor::Error(ws_ec.message());
    }
    tcp_layer.expires_never();
    co_return Status{};
}

}  // namespace

awaitable<SignalingResult> connect_websocket(std::string url, std::chrono::milliseconds limit) {
    const veltor::Result<ServerAddress> address = parse_server_url(url);
    if (!address) co_return address.error();
    const asio::any_io_executor executor = co_await asio::this_coro::executor;

    tcp::resolver resolver(executor);
    const auto [resolve_ec, addresses] = co_await resolver.async_resolve(address->host, address->port, use_tuple);
    if (resolve_ec) {
        co_await stop_if_aborted();
        co_return veltor::Error(resolve_ec.message());
    }
    if (addresses.empty()) co_return veltor::Error("could not resolve to any address");

    if (!address->tls) {
        auto socket = std::make_unique<PlainSocket>(executor);
        const Status opened = co_await handshake(socket->stream(), addresses, *address, limit);
        if (!opened) co_return opened.error();
        co_return std::unique_ptr<SignalingClient>(std::move(socket));
    }
    auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    tls->set_default_verify_paths();
    tls->set_verify_mode(ssl::verify_peer);
    auto socket = std::make_unique<TlsSocket>(executor, std::move(tls));
    const Status opened = co_await handshake(socket->stream(), addresses, *address, limit);
    if (!opened) co_return opened.error();
    co_return std::unique_ptr<SignalingClient>(std::move(socket));
}

}  // namespace veltor_agent::host
