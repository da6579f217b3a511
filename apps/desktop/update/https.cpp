#include "update/https.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <array>
#include <charconv>
#include <memory>

#include "update/proxy.hpp"

namespace veltor_desktop::update::https {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kUserAgent = "veltora-updater/1";
// Size of one read while downloading; each read is one progress piece.
constexpr std::size_t kPieceBytes = 64 * 1024;

veltor::Error failure(boost::urls::url_view url, std::string_view step, const beast::error_code& ec) {
    const std::string reason = ec == beast::error::timeout ? "timed out" : ec.message();
    return veltor::Error("error sending request for url (" + std::string(url.buffer()) + "): " + std::string(step) +
                         ": " + reason);
}

bool is_ip_address(const std::string& host) {
    beast::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// One TLS connection to the URL's host. The context lives beside the stream
// that refers to it.
struct Connection {
    std::unique_ptr<ssl::context> tls;
    std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> stream;
    beast::flat_buffer buffer;

    beast::tcp_stream& tcp() { return beast::get_lowest_layer(*stream); }
};

// Asks the proxy for a tunnel to `authority` ("host:port") over `tcp`,
// already connected to it. What follows its answer is the update server's.
asio::awaitable<veltor::Status> open_tunnel(beast::tcp_stream& tcp, const Proxy& proxy, const std::string& authority,
                                            boost::urls::url_view url) {
    http::request<http::empty_body> request{http::verb::connect, authority, 11};
    request.set(http::field::host, authority);
    request.set(http::field::user_agent, kUserAgent);
    if (proxy.authorization) request.set(http::field::proxy_authorization, *proxy.authorization);
    auto [write_ec, written] = co_await http::async_write(tcp, request, use_tuple);
    if (write_ec) co_return failure(url, "asking the proxy " + proxy.address() + " for a tunnel", write_ec);

    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    // An answer to CONNECT has no body: the tunnel follows its header.
    parser.skip(true);
    auto [read_ec, read] = co_await http::async_read_header(tcp, buffer, parser, use_tuple);
    if (read_ec) co_return failure(url, "reading the answer of the proxy " + proxy.address(), read_ec);
    const auto& answer = parser.get();
    if (answer.result_int() < 200 || answer.result_int() > 299) {
        co_return veltor::Error("the proxy " + proxy.address() + " refused a tunnel to " + authority + ": " +
                                std::to_string(answer.result_int()) + " " + std::string(answer.reason()));
    }
    // The server speaks first only after our TLS hello: anything here came
    // from the proxy, and would be taken for the server's.
    if (buffer.size() != 0) co_return veltor::Error("the proxy " + proxy.address() + " sent data into the tunnel");
    co_return veltor::Status();
}

// Resolves, connects (through the proxy the environment names, if any),
// secures and sends the GET, none of it past `deadline`. `write_deadline`
// bounds sending the request.
asio::awaitable<veltor::Result<Connection>> open(boost::urls::url_view url, std::string_view accept,
                                                 Clock::time_point deadline, Clock::time_point write_deadline) {
    if (url.scheme_id() != boost::urls::scheme::https) {
        co_return veltor::Error("refusing " + std::string(url.buffer()) + ": only https is allowed");
    }
    const std::string host = url.host_address();
    if (host.empty()) co_return veltor::Error("the URL " + std::string(url.buffer()) + " has no host");
    const std::string port = url.has_port() && !url.port().empty() ? std::string(url.port()) : "443";
    std::string target(url.encoded_target());
    if (target.empty() || target.front() != '/') target.insert(0, "/");
    const auto proxy = proxy_for(host);
    if (!proxy) co_return proxy.error();
    // Where the connection goes: the proxy, or the server itself.
    const std::string dial_host = *proxy ? (*proxy)->host : host;
    const std::string dial_port = *proxy ? (*proxy)->port : port;
    const std::string to_proxy = *proxy ? " the proxy " + (*proxy)->address() : std::string();

    auto executor = co_await asio::this_coro::executor;
    // The resolver has no deadline of its own: a timer cancels it.
    tcp::resolver resolver(executor);
    asio::steady_timer resolve_deadline(executor, deadline);
    resolve_deadline.async_wait([&resolver](const beast::error_code& ec) {
        if (!ec) resolver.cancel();
    });
    auto [resolve_ec, endpoints] = co_await resolver.async_resolve(dial_host, dial_port, use_tuple);
    resolve_deadline.cancel();
    if (resolve_ec == asio::error::operation_aborted) resolve_ec = beast::error::timeout;
    if (resolve_ec) co_return failure(url, "resolving" + (*proxy ? to_proxy : " " + host), resolve_ec);

    Connection c;
    c.tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    c.tls->set_default_verify_paths();
    c.tls->set_verify_mode(ssl::verify_peer);
    c.stream = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(executor, *c.tls);
    if (!is_ip_address(host) && !SSL_set_tlsext_host_name(c.stream->native_handle(), host.c_str())) {
        co_return veltor::Error("cannot set the TLS server name for " + host);
    }
    c.stream->set_verify_callback(ssl::host_name_verification(host));

    c.tcp().expires_at(deadline);
    auto [connect_ec, endpoint] = co_await c.tcp().async_connect(endpoints, use_tuple);
    if (connect_ec) co_return failure(url, "connecting to" + (*proxy ? to_proxy : " " + host), connect_ec);
    if (*proxy) {
        const std::string authority = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
        if (auto tunnel = co_await open_tunnel(c.tcp(), **proxy, authority, url); !tunnel) co_return tunnel.error();
    }
    auto [handshake_ec] = co_await c.stream->async_handshake(ssl::stream_base::client, use_tuple);
    if (handshake_ec) co_return failure(url, "TLS handshake", handshake_ec);

    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, url.encoded_host_and_port());
    request.set(http::field::accept, accept);
    request.set(http::field::user_agent, kUserAgent);
    c.tcp().expires_at(write_deadline);
    auto [write_ec, written] = co_await http::async_write(*c.stream, request, use_tuple);
    if (write_ec) co_return failure(url, "sending the request", write_ec);
    co_return c;
}

veltor::Error too_large(boost::urls::url_view url, std::size_t limit) {
    return veltor::Error("the reply from " + std::string(url.buffer()) + " is larger than " + std::to_string(limit) +
                         " bytes");
}

std::optional<std::uint64_t> content_length(const http::fields& fields) {
    const auto it = fields.find(http::field::content_length);
    if (it == fields.end()) return std::nullopt;
    const std::string_view text = it->value();
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

}  // namespace

asio::awaitable<veltor::Result<TextReply>> get_text(boost::urls::url_view url, const Limits& limits) {
    const auto deadline = Clock::now() + limits.manifest;
    auto connection =
        co_await open(url, "application/json", std::min(deadline, Clock::now() + limits.connect), deadline);
    if (!connection) co_return connection.error();
    Connection& c = *connection;
    c.tcp().expires_at(deadline);

    http::response_parser<http::string_body> parser;
    parser.body_limit(limits.manifest_bytes);
    auto [header_ec, header_bytes] = co_await http::async_read_header(*c.stream, c.buffer, parser, use_tuple);
    if (header_ec == http::error::body_limit) co_return too_large(url, limits.manifest_bytes);
    if (header_ec) co_return failure(url, "reading the reply", header_ec);
    TextReply reply;
    reply.status = parser.get().result_int();
    if (reply.status == 204 || reply.status < 200 || reply.status > 299) co_return reply;
    auto [body_ec, body_bytes] = co_await http::async_read(*c.stream, c.buffer, parser, use_tuple);
    if (body_ec == http::error::body_limit) co_return too_large(url, limits.manifest_bytes);
    if (body_ec) co_return failure(url, "reading the body", body_ec);
    reply.body = std::move(parser.get().body());
    co_return reply;
}

asio::awaitable<veltor::Result<std::vector<std::uint8_t>>> download(boost::urls::url_view url, const Limits& limits,
                                                                     const OnPiece& on_piece) {
    const auto deadline = Clock::now() + limits.download;
    // Each step waits for its own limit or what is left of the whole.
    const auto step_deadline = [deadline](std::chrono::milliseconds step) {
        return std::min(deadline, Clock::now() + step);
    };
    const auto failed = [&](std::string_view step, const beast::error_code& ec) {
        if (ec == beast::error::timeout && Clock::now() >= deadline) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.download).count();
            return veltor::Error("the download of " + std::string(url.buffer()) + " did not finish within " +
                                 std::to_string(seconds) + " s");
        }
        return failure(url, step, ec);
    };
    const auto connect_deadline = step_deadline(limits.connect);
    auto connection = co_await open(url, "application/octet-stream", connect_deadline,
                                    std::min(deadline, connect_deadline + limits.read));
    if (!connection) co_return connection.error();
    Connection& c = *connection;

    http::response_parser<http::buffer_body> parser;
    // Judged after the status, so that an error page is reported as such.
    parser.body_limit(boost::none);
    c.tcp().expires_at(step_deadline(limits.read));
    auto [header_ec, header_bytes] = co_await http::async_read_header(*c.stream, c.buffer, parser, use_tuple);
    if (header_ec) co_return failed("reading the reply", header_ec);
    const auto& header = parser.get();
    const unsigned status = header.result_int();
    if (status < 200 || status > 299) {
        co_return veltor::Error("`Download request failed with status: " + std::to_string(status) + " " +
                                std::string(http::obsolete_reason(header.result())) + "`");
    }
    const std::optional<std::uint64_t> total = content_length(header);
    if (total && *total > limits.package_bytes) {
        co_return veltor::Error("the update package announces " + std::to_string(*total) +
                                " bytes, more than the limit of " + std::to_string(limits.package_bytes));
    }

    parser.body_limit(limits.package_bytes);

    std::vector<std::uint8_t> package;
    if (total) package.reserve(*total);
    std::array<std::uint8_t, kPieceBytes> piece{};
    while (!parser.is_done()) {
        parser.get().body().data = piece.data();
        parser.get().body().size = piece.size();
        c.tcp().expires_at(step_deadline(limits.read));
        // One network read at a time, so that every piece is reported as it
        // arrives, also the last one before a connection breaks off.
        auto [read_ec, read] = co_await http::async_read_some(*c.stream, c.buffer, parser, use_tuple);
        const std::size_t got = piece.size() - parser.get().body().size;
        if (got > 0) {
            package.insert(package.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(got));
            on_piece(got, total);
        }
        if (read_ec == http::error::body_limit) {
            co_return veltor::Error("the update package is larger than the limit of " +
                                    std::to_string(limits.package_bytes) + " bytes");
        }
        if (read_ec && read_ec != http::error::need_buffer) co_return failed("downloading", read_ec);
    }
    co_return package;
}

}  // namespace veltor_desktop::update::https
