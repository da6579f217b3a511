#include "veltor_agent/session/ice.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <cstdlib>
#include <optional>
#include <type_traits>

#include "host/net_url.hpp"
#include "veltor/env.hpp"
#include "veltor/json.hpp"
#include "veltor/log.hpp"

namespace veltor_agent::session {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

constexpr std::string_view kDefaultServer = "ws://127.0.0.1:8080/ws";
// Any public STUN server on the conventional port serves; this one is widely reachable.
constexpr std::string_view kDefaultStun = "stun:stun.l.google.com:19302";
constexpr std::chrono::seconds kFetchLimit{3};


void replace_first(std::string& text, std::string_view from, std::string_view to) {
    if (const auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
}

// One message carrying both the step and the system's reason, since the
// fallback warning shows only an error's own message.
veltor::Error net_error(const beast::error_code& ec, std::string_view step) {
    return veltor::Error(std::string(step) + ": " + ec.message());
}

// Connects, secures (for https) and makes the request, all under the deadline
// already set on the stream's TCP layer.
template <typename Stream>
asio::awaitable<veltor::Result<std::string>> exchange(Stream& stream, const tcp::resolver::results_type& endpoints,
                                                      const net::ServerAddress& target) {
    auto [connect_ec, endpoint] =
        co_await beast::get_lowest_layer(stream).async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    if (connect_ec) co_return net_error(connect_ec, "connecting to " + target.host);
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
        auto [handshake_ec] =
            co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
        if (handshake_ec) co_return net_error(handshake_ec, "TLS handshake with " + target.host);
    }

    http::request<http::empty_body> request{http::verb::get, target.target, 11};
    request.set(http::field::host, target.host_header);
    auto [write_ec, written] = co_await http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
    if (write_ec) co_return net_error(write_ec, "sending request");
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    auto [read_ec, read] = co_await http::async_read(stream, buffer, response, asio::as_tuple(asio::use_awaitable));
    if (read_ec) co_return net_error(read_ec, "reading reply");
    if (response.result_int() >= 400) {
        co_return veltor::Error("HTTP status " + std::to_string(response.result_int()));
    }
    co_return std::move(response.body());
}

}  // namespace

std::string server_url() { return veltor::env::text("VELTORA_SERVER").value_or(std::string(kDefaultServer)); }

std::string ice_url() {
    std::string base = server_url();
    replace_first(base, "wss://", "https://");
    replace_first(base, "ws://", "http://");
    while (base.ends_with('/')) base.pop_back();
    while (base.ends_with("/ws")) base.resize(base.size() - 3);
    return base + "/ice";
}

std::vector<IceServer> fallback_ice_servers() {
    std::vector<IceServer> servers;
    IceServer stun;
    if (const auto list = veltor::env::text("VELTORA_STUN")) {
        std::string_view rest = *list;
        for (;;) {
            const auto comma = rest.find(',');
            stun.urls.emplace_back(rest.substr(0, comma));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    } else {
        stun.urls.emplace_back(kDefaultStun);
    }
    servers.push_back(std::move(stun));
    if (const auto turn = veltor::env::text("VELTORA_TURN_URL")) {
        servers.push_back(IceServer{{*turn}, veltor::env::text("VELTORA_TURN_USER").value_or(""),
                                    veltor::env::text("VELTORA_TURN_PASS").value_or("")});
    }
    return servers;
}

IcePolicy ice_policy() {
    return veltor::env::text("VELTORA_ICE_POLICY") == "relay" ? IcePolicy::Relay : IcePolicy::All;
}

veltor::Result<std::vector<IceServer>> parse_ice_reply(std::string_view body) {
    // Lenient by design: what cannot be used is left out, and only a body
    // that is no JSON at all counts as a failed fetch.
    auto doc = veltor::json::parse(body, {.repeats = veltor::json::Repeats::LastWins, .byte_order_mark = true});
    if (!doc) return doc.error().context("reply is not JSON");
    const veltor::json::Value& reply = doc->value();
    std::vector<IceServer> servers;
    if (!reply.is_object()) return servers;
    const auto list = reply.find("iceServers");
    if (list == reply.end() || !list->is_array()) return servers;
    for (const auto& element : *list) {
        if (!element.is_object()) continue;
        const auto urls = element.find("urls");
        if (urls == element.end() || !urls->is_array()) continue;
        IceServer server;
        for (const auto& url : *urls) {
            if (auto text = veltor::json::get<std::string>(url)) server.urls.push_back(std::move(*text));
        }
        if (server.urls.empty()) continue;
        const auto text_field = [&](const char* key) {
            const auto it = element.find(key);
            return it == element.end() ? std::string() : veltor::json::get<std::string>(*it).value_or("");
        };
        server.username = text_field("username");
        server.credential = text_field("credential");
        servers.push_back(std::move(server));
    }
    return servers;
}

asio::awaitable<veltor::Result<std::string>> http_get(std::string url, std::chrono::milliseconds limit) {
    auto target = net::parse_server_url(url, boost::urls::scheme::http, boost::urls::scheme::https);
    if (!target) co_return target.error();
    auto executor = co_await asio::this_coro::executor;

    // The resolver is not covered by the stream's deadline: a timer cancels it.
    tcp::resolver resolver(executor);
    asio::steady_timer resolve_deadline(executor, limit);
    resolve_deadline.async_wait([&resolver](const beast::error_code& ec) {
        if (!ec) resolver.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    auto [resolve_ec, endpoints] =
        co_await resolver.async_resolve(target->host, target->port, asio::as_tuple(asio::use_awaitable));
    resolve_deadline.cancel();
    if (resolve_ec) co_return net_error(resolve_ec, "resolving " + target->host);
    const auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - started);

    // One absolute deadline for connection, request, reply and body.
    if (!target->tls) {
        beast::tcp_stream stream(executor);
        stream.expires_after(left);
        auto body = co_await exchange(stream, endpoints, *target);
        co_return body;
    }
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.set_default_verify_paths();
    tls.set_verify_mode(asio::ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> stream(executor, tls);
    if (!SSL_set_tlsext_host_name(stream.native_handle(), target->host.c_str())) {
        co_return veltor::Error("cannot set TLS server name");
    }
    stream.set_verify_callback(asio::ssl::host_name_verification(target->host));
    beast::get_lowest_layer(stream).expires_after(left);
    auto body = co_await exchange(stream, endpoints, *target);
    co_return body;
}

asio::awaitable<std::vector<IceServer>> ice_servers() {
    const std::string url = ice_url();
    auto body = co_await http_get(url, kFetchLimit);
    veltor::Result<std::vector<IceServer>> servers = body ? parse_ice_reply(*body) : body.error();
    if (!servers) {
        veltor::log::get("veltor_agent::session")
            ->warn("could not fetch ICE servers ({}); using local configuration", servers.error().message());
        co_return fallback_ice_servers();
    }
    if (servers->empty()) co_return fallback_ice_servers();
    co_return std::move(servers).value();
}

}  // namespace veltor_agent::session
