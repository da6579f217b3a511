#include "relay/relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <malloc.h>
#include <nlohmann/json.hpp>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include "relay/connection_limits.hpp"
#include "relay/peer.hpp"
#include "relay/static_files.hpp"
#include "relay/switchboard.hpp"
#include "veltor/fs.hpp"
#include "veltor/log.hpp"
#include "veltor/loggable.hpp"

namespace veltor_relay {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using veltor::Error;
using veltor::loggable;
using veltor::Result;

namespace {

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

// Time a client has to take an HTTP response before the relay drops it.
constexpr auto kRequestTimeout = std::chrono::seconds(10);
// Time a WebSocket peer has to complete the opening or closing handshake:
// a live one answers within a round trip, and one whose message was too
// large is still busy sending it.
constexpr auto kHandshakeTimeout = std::chrono::seconds(2);
// A WebSocket with no traffic for this long is dropped; Beast pings it at half
// the time, so only a peer that stopped answering is lost.
constexpr auto kIdleTimeout = std::chrono::seconds(60);
// Requests are GETs; a body is read only to keep the connection in step.
constexpr std::size_t kMaxRequestBody = 64 * 1024;
// A page configuration larger than this is served as it is.
constexpr std::uintmax_t kMaxPageConfig = 64 * 1024;
// The origin of the desktop application's own pages, which fetch the ICE list
// from the relay they signal through. No web page can claim it.
constexpr std::string_view kDesktopOrigin = "veltora://localhost";

using Request = http::request<http::string_body>;

Result<std::string> ice_reply(const std::string& servers) {
    nlohmann::json list;
    try {
        list = nlohmann::json::parse(servers);
    } catch (const nlohmann::json::parse_error& e) {
        return Error(e.what()).context("--ice-servers is not valid JSON");
    }
    if (!list.is_array()) return Error("--ice-servers must be a JSON array, got " + std::string(list.type_name()));
    return nlohmann::json{{"iceServers", std::move(list)}}.dump();
}

Result<fs::path> static_root(const fs::path& dir) {
    std::error_code ec;
    fs::path root = fs::canonical(dir, ec);
    if (ec) return Error(ec.message()).context("--static " + dir.string());
    if (!fs::is_directory(root, ec)) return Error("--static " + dir.string() + " is not a directory");
    return root;
}

Result<tcp::endpoint> listen_endpoint(asio::io_context& io, const std::string& listen) {
    const auto bad = [&listen] { return Error("--listen expects HOST:PORT, got \"" + listen + "\""); };
    const std::size_t colon = listen.rfind(':');
    if (colon == std::string::npos) return bad();
    std::string host = listen.substr(0, colon);
    const std::string port = listen.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const bool numeric = !port.empty() && port.size() <= 5 &&
                         std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (host.empty() || !numeric || std::stoul(port) > 65535) return bad();

    tcp::resolver resolver(io);
    boost::system::error_code ec;
    const auto results = resolver.resolve(host, port, tcp::resolver::numeric_service | tcp::resolver::passive, ec);
    if (ec) return Error(ec.message()).context("could not resolve " + host);
    if (results.empty()) return Error("could not resolve " + host);
    return results.begin()->endpoint();
}

Result<tcp::acceptor> open_acceptor(asio::io_context& io, const std::string& listen) {
    auto endpoint = listen_endpoint(io, listen);
    if (!endpoint) return endpoint.error();
    tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    acceptor.open(endpoint->protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(*endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error(ec.message()).context("could not listen on " + listen);
    return acceptor;
}

// Descriptors kept free of connections: the listening socket, logging, the
// files being served.
constexpr rlim_t kSpareDescriptors = 64;

// The connection limit that the process's descriptors can carry, after
// raising the soft descriptor limit towards the hard one where needed.
std::size_t affordable_connections(std::size_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
    const rlim_t needed = static_cast<rlim_t>(wanted) + kSpareDescriptors;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : std::min(needed, limit.rlim_max);
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed) return wanted;
    return limit.rlim_cur > kSpareDescriptors ? static_cast<std::size_t>(limit.rlim_cur - kSpareDescriptors) : 1;
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// Every answer: no page of another site may frame the viewer (and so trick
// clicks out of it), and no browser may take a file for another type than
// the one it is served as.
template <typename Body>
void set_common_headers(http::response<Body>& response, std::string_view type) {
    response.set(http::field::content_type, type);
    response.set("X-Frame-Options", "DENY");
    response.set("X-Content-Type-Options", "nosniff");
}

http::response<http::string_body> text_response(const Request& request, http::status status,
                                                std::string_view type, std::string body) {
    http::response<http::string_body> response{status, request.version()};
    set_common_headers(response, type);
    response.keep_alive(request.keep_alive());
    response.body() = std::move(body);
    response.prepare_payload();
    return response;
}

http::response<http::string_body> not_found(const Request& request) {
    return text_response(request, http::status::not_found, "text/plain; charset=utf-8", "not found\n");
}

// The origin of a page that this relay served, as the request names the relay.
std::optional<std::string> own_origin(const Request& request) {
    const std::string_view host = request[http::field::host];
    if (!is_plain_host(host)) return std::nullopt;
    return "http://" + std::string(host);
}

// Gives freed memory back to the system a moment after connections end: the
// heap keeps what a burst of connections grew it to otherwise.
class HeapTrim : public std::enable_shared_from_this<HeapTrim> {
public:
    explicit HeapTrim(asio::any_io_executor executor) : timer_(std::move(executor)) {}

    void soon() {
        if (armed_) return;
        armed_ = true;
        timer_.expires_after(std::chrono::seconds(1));
        timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
            if (ec) return;
            if (const auto self = weak.lock()) {
                self->armed_ = false;
                ::malloc_trim(0);
            }
        });
    }

private:
    asio::steady_timer timer_;
    bool armed_ = false;
};

}  // namespace

// The listening socket and the HTTP side of every connection; WebSocket
// connections are handed to the switchboard once upgraded.
class Server {
public:
    Server(tcp::acceptor acceptor, std::string ice_reply, std::optional<fs::path> root, const Limits& limits)
        : acceptor_(std::move(acceptor)),
          ice_reply_(std::move(ice_reply)),
          root_(std::move(root)),
          limits_(limits),
          connections_(std::make_shared<ConnectionLimits>(
              limits, [trim = std::make_shared<HeapTrim>(acceptor_.get_executor())] { trim->soon(); })),
          switchboard_(std::make_shared<Switchboard>(limits, acceptor_.get_executor())),
          log_(veltor::log::get("veltor_relay")) {}

    // `self` keeps the server alive while it accepts and serves.
    asio::awaitable<void> accept_loop(std::shared_ptr<Server> self) {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(kToken);
            if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
            if (ec) {
                // Out of descriptors, typically: pause rather than spin.
                log_->warn("accept failed: {}", ec.message());
                asio::steady_timer pause(acceptor_.get_executor(), std::chrono::milliseconds(100));
                co_await pause.async_wait(kToken);
                continue;
            }
            boost::system::error_code remote_ec;
            const tcp::endpoint remote = socket.remote_endpoint(remote_ec);
            if (remote_ec) continue;
            // Refused before anything is read: closing costs the least.
            auto slot = connections_->admit(remote.address());
            if (!slot) continue;
            asio::co_spawn(acceptor_.get_executor(), serve(self, std::move(socket), remote, std::move(*slot)),
                           asio::detached);
        }
    }

private:
    asio::awaitable<void> serve([[maybe_unused]] std::shared_ptr<Server> self, tcp::socket socket,
                                tcp::endpoint remote, ConnectionSlot slot) {
        const auto join_by = std::chrono::steady_clock::now() + limits_.join_time;
        boost::system::error_code ec;
        // Signalling messages are small and each is waited for at the other end.
        socket.set_option(tcp::no_delay(true), ec);
        const std::string ip = remote.address().to_string();
        const std::string address = (remote.address().is_v6() ? "[" + ip + "]" : ip) + ":" +
                                    std::to_string(remote.port());

        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buffer;
        Request request;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(kMaxRequestBody);
            // A connection that sends nothing, or trickles its request,
            // holds its place only briefly.
            stream.expires_after(limits_.join_time);
            auto [read_ec, read_size] = co_await http::async_read(stream, buffer, parser, kToken);
            if (read_ec) co_return;
            request = parser.release();

            if (websocket::is_upgrade(request) && path_of(request.target()) == "/ws") break;
            stream.expires_after(kRequestTimeout);
            if (!co_await respond(stream, request, address)) co_return;
            if (!request.keep_alive()) {
                stream.socket().shutdown(tcp::socket::shutdown_send, ec);
                co_return;
            }
        }

        stream.expires_never();
        Peer::Socket upgraded(std::move(stream));
        upgraded.set_option(websocket::stream_base::timeout{kHandshakeTimeout, kIdleTimeout, true});
        upgraded.read_message_max(kMaxMessageBytes);
        auto [accept_ec] = co_await upgraded.async_accept(request, kToken);
        if (accept_ec) {
            log_->debug("WebSocket handshake with {} failed: {}", address, accept_ec.message());
            co_return;
        }
        auto peer = std::make_shared<Peer>(std::move(upgraded),
                                           Peer::Identity{switchboard_->next_id(), source_of(remote.address()), address},
                                           limits_, std::move(slot), switchboard_, join_by);
        peer->start();
    }

    // Answers one request; false when the connection broke.
    asio::awaitable<bool> respond(beast::tcp_stream& stream, const Request& request, const std::string& address) {
        const std::string_view path = path_of(request.target());
        if (request.method() != http::verb::get) {
            auto response = text_response(request, http::status::method_not_allowed, "text/plain; charset=utf-8",
                                          "method not allowed\n");
            response.set(http::field::allow, "GET");
            co_return co_await send(stream, response);
        }
        if (path == "/ice") {
            auto response = text_response(request, http::status::ok, "application/json", ice_reply_);
            // The list may hold TURN credentials: pages of other sites may not
            // read it, only this relay's own and the desktop application's.
            const std::string_view origin = request[http::field::origin];
            if (origin == kDesktopOrigin || (!origin.empty() && origin == own_origin(request))) {
                response.set(http::field::access_control_allow_origin, origin);
            }
            response.set(http::field::vary, "Origin");
            co_return co_await send(stream, response);
        }
        if (root_) {
            const StaticFile file = find_static_file(*root_, request.target());
            if (file.lookup == Lookup::refused) {
                log_->warn("refused request for {} from {}: outside the served directory",
                           loggable(request.target()), address);
            }
            if (file.lookup == Lookup::found && file.path == *root_ / kPageConfig) {
                if (auto config = page_config(request, file.path)) {
                    auto response = text_response(request, http::status::ok, "application/json", std::move(*config));
                    co_return co_await send(stream, response);
                }
            }
            if (file.lookup == Lookup::found) {
                http::file_body::value_type body;
                boost::system::error_code ec;
                body.open(file.path.c_str(), beast::file_mode::scan, ec);
                if (!ec) {
                    http::response<http::file_body> response{http::status::ok, request.version()};
                    set_common_headers(response, content_type(file.path));
                    response.keep_alive(request.keep_alive());
                    response.body() = std::move(body);
                    response.prepare_payload();
                    co_return co_await send(stream, response);
                }
            }
        }
        auto response = not_found(request);
        co_return co_await send(stream, response);
    }

    // The page's configuration as this request should see it, or nothing to
    // serve the file as it is.
    static std::optional<std::string> page_config(const Request& request, const fs::path& file) {
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(file, ec);
        if (ec || size > kMaxPageConfig) return std::nullopt;
        const auto text = veltor::fs::read(file);
        if (!text) return std::nullopt;
        return config_for_host(*text, request[http::field::host]);
    }

    template <typename Body>
    static asio::awaitable<bool> send(beast::tcp_stream& stream, http::response<Body>& response) {
        auto [ec, size] = co_await http::async_write(stream, response, kToken);
        co_return !ec;
    }

    tcp::acceptor acceptor_;
    std::string ice_reply_;
    std::optional<fs::path> root_;
    Limits limits_;
    std::shared_ptr<ConnectionLimits> connections_;
    std::shared_ptr<Switchboard> switchboard_;
    std::shared_ptr<spdlog::logger> log_;
};

Result<Config> parse_command_line(std::span<const std::string> args) {
    Config config;
    std::map<std::string_view, bool> seen;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& option = args[i];
        if (option == "--help" || option == "-h") {
            config.help = true;
            continue;
        }
        if (option != "--listen" && option != "--ice-servers" && option != "--static") {
            return Error("unknown argument \"" + option + "\"");
        }
        if (i + 1 == args.size()) return Error(option + " needs a value");
        if (std::exchange(seen[option], true)) return Error(option + " given twice");
        const std::string& value = args[++i];
        if (option == "--listen") config.listen = value;
        else if (option == "--ice-servers") config.ice_servers = value;
        else config.static_dir = fs::path(value);
    }
    return config;
}

Result<std::unique_ptr<Relay>> Relay::start(const Config& config) {
    auto ice = ice_reply(config.ice_servers);
    if (!ice) return ice.error();
    std::optional<fs::path> root;
    if (config.static_dir) {
        auto dir = static_root(*config.static_dir);
        if (!dir) return dir.error();
        root = std::move(dir).value();
    }

    std::unique_ptr<Relay> relay(new Relay());
    auto acceptor = open_acceptor(relay->io_, config.listen);
    if (!acceptor) return acceptor.error();
    relay->endpoint_ = acceptor->local_endpoint();

    Limits limits = config.limits;
    limits.connections = affordable_connections(limits.connections);

    const auto log = veltor::log::get("veltor_relay");
    log->info("listening on {}:{} (WebSocket at /ws, ICE servers at /ice)",
              relay->endpoint_.address().to_string(), relay->endpoint_.port());
    log->info("at most {} connections, {} from one address", limits.connections, limits.connections_per_source);
    if (root) log->info("serving files from {}", root->string());

    auto server =
        std::make_shared<Server>(std::move(acceptor).value(), std::move(ice).value(), std::move(root), limits);
    asio::co_spawn(relay->io_, server->accept_loop(server), asio::detached);
    relay->thread_ = std::thread([io = &relay->io_] {
        pthread_setname_np(pthread_self(), "veltor-relay");
        io->run();
    });
    return relay;
}

Relay::~Relay() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace veltor_relay
