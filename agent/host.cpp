#include "veltor_agent/host.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "veltor/channel.hpp"
#include "veltor/crypto.hpp"
#include "veltor/log.hpp"
#include "veltor_agent/activity.hpp"
#include "veltor_agent/agents.hpp"
#include "veltor_agent/auth.hpp"
#include "veltor_agent/files.hpp"
#include "veltor_agent/state_dir.hpp"
#include "veltor_proto/signal.hpp"
#include "net_url.hpp"

namespace veltor_agent::host {

// ---------------------------------------------------------------------------
// Device identity and the process-wide host status
// ---------------------------------------------------------------------------

std::atomic<bool> IN_SESSION{false};
std::atomic<bool> REGISTERED{false};
std::atomic<bool> REQUIRE_APPROVAL{false};

namespace {

// A value and the lock that guards it. Constant-initialised, so a caller
// running during another file's static initialisation finds them ready.
template <typename T, typename Mutex = std::mutex>
struct Guarded {
    Mutex mutex;
    T value;
};

constinit Guarded<std::string, std::shared_mutex> CURRENT_ID;
constinit Guarded<std::optional<std::string>> AGENT_SESSION;
constinit Guarded<Approver> APPROVER;

bool is_nine_ascii_digits(std::string_view text) {
    if (text.size() != 9) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The identifier is not a secret and losing it only costs a new one at the
// next start, so failures to store it are ignored.
void store_device_id(const std::string& dir, const std::string& file, const std::string& id) {
    (void)files::create_dirs(std::filesystem::path(dir));
    (void)files::write(std::filesystem::path(file), id, 0666);
}

}  // namespace

std::pair<std::string, std::string> id_path() {
    std::string dir = files::lossy_text(state_dir());
    std::string file = dir + "/device_id";
    return {std::move(dir), std::move(file)};
}

std::string generate_device_id() {
    std::array<std::uint8_t, 8> bytes{};
    veltor::crypto::random_bytes(bytes);
    std::uint64_t n = 0;
    for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) n = (n << 8) | *it;
    return std::to_string(n % 900000000 + 100000000);
}

std::string device_id() {
    if (auto pinned = files::env_text("VELTORA_DEVICE_ID")) return std::move(*pinned);
    const auto [dir, file] = id_path();
    if (const auto content = files::read(std::filesystem::path(file)); content && files::is_valid_utf8(*content)) {
        const std::string_view stored = files::trim_unicode(*content);
        if (is_nine_ascii_digits(stored)) return std::string(stored);
    }
    std::string id = generate_device_id();
    store_device_id(dir, file, id);
    return id;
}

std::string reset_device_id() {
    std::string id = generate_device_id();
    const auto [dir, file] = id_path();
    store_device_id(dir, file, id);
    return id;
}

std::string current_device_id() {
    std::shared_lock lock(CURRENT_ID.mutex);
    return CURRENT_ID.value;
}

void set_current_device_id(std::string id) {
    std::unique_lock lock(CURRENT_ID.mutex);
    CURRENT_ID.value = std::move(id);
}

std::optional<std::string> agent_session() {
    std::lock_guard lock(AGENT_SESSION.mutex);
    return AGENT_SESSION.value;
}

void set_agent_session(std::optional<std::string> name) {
    std::lock_guard lock(AGENT_SESSION.mutex);
    AGENT_SESSION.value = std::move(name);
}

void set_approver(Approver approver) {
    // The previous approver is released outside the lock: its destruction may
    // run code of the shell's.
    Approver previous;
    {
        std::lock_guard lock(APPROVER.mutex);
        previous = std::exchange(APPROVER.value, std::move(approver));
    }
}

Approver approver() {
    std::lock_guard lock(APPROVER.mutex);
    return APPROVER.value;
}

void set_require_approval(bool required) {
    REQUIRE_APPROVAL.store(required, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// The host task: signalling connection, registration, event loop, admission
// ---------------------------------------------------------------------------

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace proto = veltor_proto;
using tcp = asio::ip::tcp;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
using veltor::Status;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A coroutine call whose arguments are copied (a std::string, a Role) is made
// in a statement of its own and awaited in the next: g++ 12 may destroy a
// temporary twice when it shares a full-expression with co_await.

constexpr std::string_view kBusy = "device is busy: a person is using it right now";
constexpr std::string_view kNotApproved = "connection was not approved on the device";

const std::shared_ptr<spdlog::logger>& logger() {
    static const std::shared_ptr<spdlog::logger> instance = veltor::log::get("veltor_agent::host");
    return instance;
}

// Runs a function when the scope is left, however it is left.
template <typename F>
class OnExit {
public:
    explicit OnExit(F f) : f_(std::move(f)) {}
    ~OnExit() { f_(); }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

private:
    F f_;
};

// An abort of the task reaches it as terminal cancellation of the operation
// it is waiting for, which then completes with an error like any other. This
// turns the abort into unwinding, so that the task stops there instead of
// treating the abort as a lost connection.
awaitable<void> stop_if_aborted() {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

// "500ms" below one second, whole seconds ("1s", "15s") from there on.
std::string short_form(std::chrono::milliseconds delay) {
    if (delay < std::chrono::seconds(1)) return std::to_string(delay.count()) + "ms";
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay).count()) + "s";
}

bool device_id_pinned() {
    return files::env_text("VELTORA_DEVICE_ID").has_value();
}

// ----- The WebSocket --------------------------------------------------------

struct Received {
    beast::error_code ec;
    bool text = false;
    std::string data;
};

// The signalling WebSocket, plain or over TLS. One read, one write and one
// ping may be in flight at the same time.
class Socket {
public:
    virtual ~Socket() = default;
    virtual awaitable<beast::error_code> write_text(const std::string& text) = 0;
    virtual awaitable<beast::error_code> ping() = 0;
    virtual awaitable<Received> read() = 0;
    // Drops the TCP connection without a closing handshake; operations in
    // flight complete with an error.
    virtual void drop() = 0;
};

template <typename Stream>
class WebSocket final : public Socket {
public:
    explicit WebSocket(const asio::any_io_executor& executor) : ws_(executor) {}
    WebSocket(const asio::any_io_executor& executor, std::unique_ptr<ssl::context> tls)
        : tls_(std::move(tls)), ws_(executor, *tls_) {}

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
        if (ec) co_return Received{ec, false, {}};
        received.text = ws_.got_text();
        co_return received;
    }

    void drop() override { beast::get_lowest_layer(ws_).close(); }

private:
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

awaitable<veltor::Result<std::unique_ptr<Socket>>> open_socket(const std::string& url,
                                                               std::chrono::milliseconds limit) {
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
        co_return std::unique_ptr<Socket>(std::move(socket));
    }
    auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    tls->set_default_verify_paths();
    tls->set_verify_mode(ssl::verify_peer);
    auto socket = std::make_unique<TlsSocket>(executor, std::move(tls));
    const Status opened = co_await handshake(socket->stream(), addresses, *address, limit);
    if (!opened) co_return opened.error();
    co_return std::unique_ptr<Socket>(std::move(socket));
}

// ----- One connection's events ------------------------------------------------

// What the reader, the timers and the session queue leave for the loop of one
// connection. Touched only on the task's strand.
struct Link {
    Link(std::unique_ptr<Socket> s, const asio::any_io_executor& executor)
        : socket(std::move(s)), wake(executor), reader_room(executor), ping_timer(executor),
          credential_timer(executor) {}

    // The loop sleeps on this timer until its deadline or until cancelled by
    // notify(): one wake-up signal for every source.
    void notify() { wake.cancel(); }

    // The oldest waiting text frame; taking one makes room for the reader.
    std::optional<std::string> take_frame() {
        if (frames.empty()) return std::nullopt;
        std::string text = std::move(frames.front());
        frames.pop_front();
        reader_room.cancel();
        return text;
    }

    void shut() {
        closed = true;
        wake.cancel();
        reader_room.cancel();
        ping_timer.cancel();
        credential_timer.cancel();
        socket->drop();
    }

    std::unique_ptr<Socket> socket;
    asio::steady_timer wake;
    asio::steady_timer reader_room;  // the reader waits here while `frames` is full
    asio::steady_timer ping_timer;
    asio::steady_timer credential_timer;
    // Picks the first source of each wait. Owned by the connection rather than
    // thread-local: the loop's coroutine resumes on any thread of the pool.
    std::minstd_rand source_order{std::random_device{}()};
    std::deque<std::string> frames;                // text frames read, not yet handled
    std::optional<beast::error_code> read_end;     // why reading stopped
    unsigned ping_due = 0;
    unsigned credential_due = 0;
    bool closed = false;
};

// Frames that may wait while the loop is busy (an approval takes up to 45 s);
// beyond this the reader stops reading and the server's sends back up.
constexpr std::size_t kMaxWaitingFrames = 256;

// The socket's only reader. Its reads are never cancelled, since cancelling a
// WebSocket read closes the stream; it ends when the connection is dropped.
awaitable<void> read_frames(std::shared_ptr<Link> link) {
    while (!link->closed) {
        if (link->frames.size() >= kMaxWaitingFrames) {
            link->reader_room.expires_at(Clock::time_point::max());
            co_await link->reader_room.async_wait(use_tuple);
            continue;
        }
        Received received = co_await link->socket->read();
        if (received.ec) {
            link->read_end = received.ec;
            link->notify();
            co_return;
        }
        if (!received.text) continue;
        link->frames.push_back(std::move(received.data));
        link->notify();
    }
}

// Counts ticks on a fixed schedule, the first at once. Ticks that fall due
// while the loop is busy add up and are handled one after another.
awaitable<void> tick(std::shared_ptr<Link> link, asio::steady_timer& timer, unsigned& due, Clock::duration period) {
    Clock::time_point next = Clock::now();
    while (!link->closed) {
        ++due;
        link->notify();
        next += period;
        timer.expires_at(next);
        const auto [ec] = co_await timer.async_wait(use_tuple);
        if (ec) co_return;
    }
}

// Sleeps until something is notified or the deadline passes.
awaitable<void> wait_for_news(Link& link, Clock::time_point deadline) {
    link.wake.expires_at(deadline);
    const auto [ec] = co_await link.wake.async_wait(use_tuple);
    if (ec) co_await stop_if_aborted();
}

awaitable<Status> send(Link& link, const proto::Signal& signal) {
    const std::string text = proto::write(signal);
    const beast::error_code ec = co_await link.socket->write_text(text);
    if (ec) {
        co_await stop_if_aborted();
        co_return veltor::Error(ec.message());
    }
    co_return Status{};
}

awaitable<Status> send_error(Link& link, std::string_view message) {
    const proto::Signal error = proto::Error{std::string(message)};
    co_return co_await send(link, error);
}

veltor::Error reading_stopped(const beast::error_code& ec, std::string_view closed_text) {
    if (ec == websocket::error::closed || ec == asio::error::eof) return veltor::Error(std::string(closed_text));
    return veltor::Error(ec.message());
}

// ----- The task's state ------------------------------------------------------

// Kept across connections, so that a session outlives a lost signalling link.
struct State {
    explicit State(std::string password) : auth(std::move(password)) {}
    auth::Auth auth;
    std::unique_ptr<session::Session> session;
    std::uint64_t counter = 0;
    std::map<std::string, Clock::time_point, std::less<>> recently_denied;
};

struct Task {
    Task(std::string server_url, std::string id, pipeline::PipelineConfig config, TaskOptions task_options,
         std::string password, asio::any_io_executor strand_executor)
        : url(std::move(server_url)), device_id(std::move(id)), cfg(config), options(std::move(task_options)),
          strand(std::move(strand_executor)), queue(session::outgoing_queue()), state(std::move(password)),
          backoff(options.timing.backoff_first) {}

    const Timing& timing() const { return options.timing; }
    session::OutgoingSender& sender() { return queue.first; }
    session::OutgoingReceiver& receiver() { return queue.second; }

    std::string url;
    std::string device_id;
    pipeline::PipelineConfig cfg;
    TaskOptions options;
    asio::any_io_executor strand;
    std::pair<session::OutgoingSender, session::OutgoingReceiver> queue;
    State state;
    std::chrono::milliseconds backoff;
};

// Registration ended with the server saying that another device holds the
// identifier; recognised by its type, not by its text.
struct IdTaken {};

using ConnectionEnd = std::variant<IdTaken, veltor::Error>;

void publish_no_session() {
    IN_SESSION.store(false, std::memory_order_release);
    set_agent_session(std::nullopt);
}

// Takes the current session out of the state and closes it.
awaitable<void> close_current(State& state) {
    std::unique_ptr<session::Session> closing = std::move(state.session);
    co_await closing->close();
}

// ----- Admission -------------------------------------------------------------

std::string connection_label(const agents::Role& role, const std::string& origin) {
    if (!role.cred) return origin;
    return "AI agent \u201c" + role.name + "\u201d (" + origin + ")";
}

std::string session_description(const agents::Role& role) {
    if (!role.cred) return {};
    std::string scopes;
    for (const std::string& name : role.scopes.names()) {
        if (!scopes.empty()) scopes += ',';
        scopes += name;
    }
    return "AI agent " + role.name + "; scopes: " + scopes;
}

awaitable<Status> challenge(Task& task, Link& link, const std::string& origin) {
    const std::string nonce = task.state.auth.challenge(origin);
    const proto::Signal required = proto::AuthRequired{nonce};
    co_return co_await send(link, required);
}

awaitable<Status> refuse_and_rechallenge(Task& task, Link& link, const std::string& origin,
                                         std::string_view message) {
    const Status refused = co_await send_error(link, message);
    if (!refused) co_return refused;
    co_return co_await challenge(task, link, origin);
}

// Applies the approval policy; true when the peer may go on. A refusal has
// been answered and recorded when this yields false.
awaitable<veltor::Result<bool>> approve(Task& task, Link& link, const agents::Role& role, const std::string& origin) {
    if (!REQUIRE_APPROVAL.load(std::memory_order_acquire) || role.unattended) co_return true;
    State& state = task.state;
    const Clock::time_point now = Clock::now();
    std::erase_if(state.recently_denied,
                  [&](const auto& entry) { return now - entry.second >= task.timing().denial_memory; });
    if (state.recently_denied.contains(origin)) {
        activity::record("denied", origin, "ignored: denied a moment ago");
        const Status refused = co_await send_error(link, kNotApproved);
        if (!refused) co_return refused.error();
        co_return false;
    }

    const proto::Signal waiting = proto::AwaitingApproval{};
    const Status announced = co_await send(link, waiting);
    if (!announced) co_return announced.error();

    auto asking = ask_approval(connection_label(role, origin), task.timing().approval_limit);
    const Approval outcome = co_await std::move(asking);
    switch (outcome) {
    case Approval::Approved:
        activity::record("approved", origin, "");
        co_return true;
    case Approval::Denied:
        state.recently_denied.insert_or_assign(origin, Clock::now());
        activity::record("denied", origin, "declined on the device");
        break;
    case Approval::TimedOut:
        activity::record("approval_timeout", origin, "nobody answered");
        break;
    }
    const Status refused = co_await send_error(link, kNotApproved);
    if (!refused) co_return refused.error();
    co_return false;
}

// Closes the current session, if any, and starts the admitted peer's.
awaitable<Status> hand_off(Task& task, Link& link, const agents::Role& role, const std::string& origin) {
    State& state = task.state;
    if (state.session) co_await close_current(state);
    const std::uint64_t session_no = ++state.counter;
    const std::optional<std::string> agent_name = role.cred ? std::optional(role.name) : std::nullopt;
    const std::string description = session_description(role);

    auto starting = task.options.start_session(role, task.sender(), session_no, task.cfg);
    session::Session::StartResult started = co_await std::move(starting);
    co_await stop_if_aborted();
    if (!started) {
        const veltor::Error& error = started.error();
        logger()->error("could not start session: {}", error.full());
        publish_no_session();
        co_return co_await send_error(link, error.message());
    }
    state.session = std::move(started).value();
    IN_SESSION.store(true, std::memory_order_release);
    set_agent_session(agent_name);
    activity::record("connected", origin, description);
    co_return Status{};
}

awaitable<Status> on_auth(Task& task, Link& link, const proto::Auth& message) {
    State& state = task.state;
    const std::string origin = state.auth.pending_origin();
    const auth::Verdict verdict = state.auth.verify_cred(message.proof, message.cred, message.headless);
    if (verdict.kind == auth::Verdict::Kind::LockedOut) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(verdict.left).count();
        activity::record("locked_out", origin, std::to_string(seconds) + "s");
        const std::string refusal =
            "too many attempts, try again in " + std::to_string(std::max<decltype(seconds)>(seconds, 1)) + "s";
        co_return co_await refuse_and_rechallenge(task, link, origin, refusal);
    }
    if (verdict.kind == auth::Verdict::Kind::Wrong) {
        activity::record("wrong_password", origin, "");
        co_return co_await refuse_and_rechallenge(task, link, origin, "invalid password");
    }

    const agents::Role role = state.auth.role();
    if (role.cred && state.session && !state.session->role().cred) {
        // The proof must not verify an answer meant for the person's session.
        state.auth.discard_verified();
        activity::record("agent", role.name, "refused: a person is using this device");
        co_return co_await send_error(link, kBusy);
    }
    const veltor::Result<bool> approved = co_await approve(task, link, role, origin);
    if (!approved) co_return approved.error();
    if (!*approved) {
        state.auth.discard_verified();
        co_return Status{};
    }
    co_return co_await hand_off(task, link, role, origin);
}

// ----- The event loop --------------------------------------------------------

awaitable<Status> on_answer(State& state, const proto::Answer& answer) {
    if (!state.session) co_return Status{};
    if (!state.auth.verify_answer(answer.sdp, answer.mac)) {
        logger()->warn("rejected answer: missing or invalid authentication");
        co_return Status{};
    }
    logger()->info("answer received");
    auto applying = state.session->on_answer(answer.sdp);
    const Status applied = co_await std::move(applying);
    co_await stop_if_aborted();
    if (!applied) logger()->warn("bad answer: {}", applied.error().full());
    co_return Status{};
}

awaitable<Status> on_ice(State& state, const proto::Ice& ice) {
    if (!state.session) co_return Status{};
    auto applying = state.session->on_ice(ice.candidate);
    const Status applied = co_await std::move(applying);
    co_await stop_if_aborted();
    if (!applied) logger()->debug("bad ice: {}", applied.error().full());
    co_return Status{};
}

awaitable<Status> on_frame(Task& task, Link& link, const std::string& text) {
    const veltor::Result<proto::Signal> parsed = proto::read(text);
    if (!parsed) co_return Status{};
    const proto::Signal& signal = *parsed;
    if (const auto* connect = std::get_if<proto::Connect>(&signal)) {
        co_return co_await challenge(task, link, connect->origin);
    }
    if (const auto* auth_message = std::get_if<proto::Auth>(&signal)) {
        co_return co_await on_auth(task, link, *auth_message);
    }
    if (const auto* answer = std::get_if<proto::Answer>(&signal)) co_return co_await on_answer(task.state, *answer);
    if (const auto* ice = std::get_if<proto::Ice>(&signal)) co_return co_await on_ice(task.state, *ice);
    if (std::holds_alternative<proto::Bye>(signal)) logger()->debug("ignoring bye");
    co_return Status{};
}

awaitable<Status> on_outgoing(Task& task, Link& link, const session::Outgoing& item) {
    State& state = task.state;
    if (!state.session || state.session->session_no() != item.session_no) co_return Status{};
    switch (item.kind) {
    case session::Outgoing::Kind::Offer: {
        logger()->info("sending offer");
        const proto::Signal offer = proto::Offer{item.text};
        co_return co_await send(link, offer);
    }
    case session::Outgoing::Kind::Ice: {
        const proto::Signal ice = proto::Ice{item.text};
        co_return co_await send(link, ice);
    }
    case session::Outgoing::Kind::Ended:
        co_await close_current(state);
        publish_no_session();
        activity::record("ended", "", "");
        logger()->info("session ended; waiting for a viewer");
        co_return Status{};
    case session::Outgoing::Kind::Error:
        co_await close_current(state);
        publish_no_session();
        co_return co_await send_error(link, item.text);
    }
    co_return Status{};
}

// Ends an agent's session once its credential is gone or expired; the peer is
// not told.
awaitable<void> check_credential(State& state) {
    if (!state.session) co_return;
    const agents::Role& role = state.session->role();
    if (!role.cred || agents::lookup(*role.cred)) co_return;
    const std::string name = role.name;
    std::unique_ptr<session::Session> closing = std::move(state.session);
    activity::record("agent", name, "session ended: credential revoked or expired");
    co_await closing->close();
    publish_no_session();
}

struct PingDue {};
struct CredentialDue {};
struct ReadingStopped {
    beast::error_code ec;
};
using Event = std::variant<PingDue, CredentialDue, session::Outgoing, std::string, ReadingStopped>;

enum class Source { Ping, Credential, Queue, Socket };
constexpr unsigned kSources = 4;

std::optional<Event> take_event(Task& task, Link& link, Source source) {
    switch (source) {
    case Source::Ping:
        if (link.ping_due == 0) return std::nullopt;
        --link.ping_due;
        return PingDue{};
    case Source::Credential:
        if (link.credential_due == 0) return std::nullopt;
        --link.credential_due;
        return CredentialDue{};
    case Source::Queue:
        if (auto item = task.receiver().try_receive()) return Event(std::move(*item));
        return std::nullopt;
    case Source::Socket:
        if (auto text = link.take_frame()) return Event(std::move(*text));
        if (link.read_end) return ReadingStopped{*link.read_end};
        return std::nullopt;
    }
    return std::nullopt;
}

// The next event: the sources are examined from a uniformly random one on, in
// the cyclic order ping, credential, queue, socket, so that none can starve
// the others.
awaitable<Event> next_event(Task& task, Link& link) {
    for (;;) {
        const unsigned first = std::uniform_int_distribution<unsigned>(0, kSources - 1)(link.source_order);
        for (unsigned i = 0; i < kSources; ++i) {
            const auto source = static_cast<Source>((first + i) % kSources);
            if (std::optional<Event> event = take_event(task, link, source)) co_return std::move(*event);
        }
        co_await wait_for_news(link, Clock::time_point::max());
    }
}

// Handles one event at a time, to completion, until the connection ends.
awaitable<veltor::Error> event_loop(Task& task, Link& link) {
    for (;;) {
        const Event event = co_await next_event(task, link);
        Status handled;
        if (std::holds_alternative<PingDue>(event)) {
            const beast::error_code ec = co_await link.socket->ping();
            if (ec) {
                co_await stop_if_aborted();
                handled = veltor::Error(ec.message());
            }
        } else if (std::holds_alternative<CredentialDue>(event)) {
            co_await check_credential(task.state);
        } else if (const auto* item = std::get_if<session::Outgoing>(&event)) {
            handled = co_await on_outgoing(task, link, *item);
        } else if (const auto* text = std::get_if<std::string>(&event)) {
            handled = co_await on_frame(task, link, *text);
        } else {
            co_return reading_stopped(std::get<ReadingStopped>(event).ec, "server closed the connection");
        }
        if (!handled) co_return handled.error();
    }
}

// ----- One connection --------------------------------------------------------

// Sends Register and answers challenges until the server accepts; nothing
// when registered, else how the connection ends.
awaitable<std::optional<ConnectionEnd>> register_device(Task& task, Link& link) {
    const veltor::crypto::SigningKey key = auth::load_or_create_device_key();
    const proto::Signal hello = proto::Register{task.device_id, veltor::crypto::hex_encode(key.public_key())};
    const Status sent = co_await send(link, hello);
    if (!sent) co_return sent.error();

    const Clock::time_point deadline = Clock::now() + task.timing().registration_limit;
    for (;;) {
        if (const std::optional<std::string> text = link.take_frame()) {
            const veltor::Result<proto::Signal> parsed = proto::read(*text);
            if (!parsed) continue;
            if (const auto* server_challenge = std::get_if<proto::RegisterChallenge>(&*parsed)) {
                const std::string message = proto::register_message(task.device_id, server_challenge->nonce);
                const proto::Signal proof = proto::RegisterProof{veltor::crypto::hex_encode(key.sign(message))};
                const Status proved = co_await send(link, proof);
                if (!proved) co_return proved.error();
            } else if (std::holds_alternative<proto::Registered>(*parsed)) {
                co_return std::nullopt;
            } else if (const auto* error = std::get_if<proto::Error>(&*parsed)) {
                if (error->message.find("registered to another device") != std::string::npos) co_return IdTaken{};
                co_return veltor::Error(error->message);
            }
            continue;
        }
        if (link.read_end) co_return reading_stopped(*link.read_end, "server closed during registration");
        if (Clock::now() >= deadline) co_return veltor::Error("registration timed out");
        co_await wait_for_news(link, deadline);
    }
}

// One signalling connection, from connecting to its end; it always ends with
// an error. Whatever way it ends (an abort included), its socket, reader and
// timers go with it.
awaitable<ConnectionEnd> run(Task& task) {
    veltor::Result<std::unique_ptr<Socket>> opened = co_await open_socket(task.url, task.timing().handshake_limit);
    if (!opened) co_return opened.error();
    const auto link = std::make_shared<Link>(std::move(opened).value(), task.strand);
    const OnExit shut([&] {
        task.receiver().set_waker(nullptr);
        link->shut();
    });
    asio::co_spawn(task.strand, read_frames(link), asio::detached);

    std::optional<ConnectionEnd> refused = co_await register_device(task, *link);
    if (refused) co_return std::move(*refused);

    // A registration proves the server reachable again: the next loss starts
    // the back-off sequence from its beginning.
    task.backoff = task.timing().backoff_first;
    REGISTERED.store(true, std::memory_order_release);
    logger()->info("registered; waiting for a viewer");

    // Senders may be on any thread; the wake-up is handed to the strand.
    task.receiver().set_waker([link, strand = task.strand] { asio::post(strand, [link] { link->notify(); }); });
    asio::co_spawn(task.strand, tick(link, link->ping_timer, link->ping_due, task.timing().ping_period),
                   asio::detached);
    asio::co_spawn(task.strand,
                   tick(link, link->credential_timer, link->credential_due, task.timing().credential_period),
                   asio::detached);
    co_return co_await event_loop(task, *link);
}

awaitable<void> run_task(std::string url, std::string device_id, std::string password, pipeline::PipelineConfig cfg,
                         TaskOptions options) {
    if (const char* required = std::getenv("VELTORA_REQUIRE_APPROVAL");
        required != nullptr && std::string_view(required) == "1") {
        set_require_approval(true);
    }
    set_current_device_id(device_id);
    logger()->info("Veltora host  device id: {}  server: {}", device_id, url);

    const asio::any_io_executor strand = co_await asio::this_coro::executor;
    Task task(std::move(url), std::move(device_id), cfg, std::move(options), std::move(password), strand);
    asio::steady_timer delay(task.strand);
    // A server that keeps rejecting fresh identifiers must not make the task
    // spin: only the first renewal in a row reconnects at once.
    bool renewed_last_time = false;
    for (;;) {
        const ConnectionEnd end = co_await run(task);
        REGISTERED.store(false, std::memory_order_release);

        const bool taken = std::holds_alternative<IdTaken>(end);
        if (taken && !device_id_pinned()) {
            task.device_id = reset_device_id();
            set_current_device_id(task.device_id);
            logger()->warn("device id was taken by another device; new device id: {}", task.device_id);
            if (!std::exchange(renewed_last_time, true)) continue;
        } else {
            renewed_last_time = false;
            if (taken) {
                logger()->error("device id {} belongs to another device and VELTORA_DEVICE_ID pins it: pick another id",
                                task.device_id);
                task.backoff = task.timing().pinned_wait;
            } else {
                logger()->warn("signaling connection lost: {}", std::get<veltor::Error>(end).full());
            }
        }

        logger()->info("reconnecting in {}", short_form(task.backoff));
        delay.expires_after(task.backoff);
        const auto [ec] = co_await delay.async_wait(use_tuple);
        if (ec) co_await stop_if_aborted();
        task.backoff = std::min(task.backoff * 2, task.timing().backoff_max);
    }
}

}  // namespace

awaitable<Approval> ask_approval(std::string label) {
    auto asking = ask_approval(std::move(label), Timing{}.approval_limit);
    co_return co_await std::move(asking);
}

awaitable<Approval> ask_approval(std::string label, std::chrono::milliseconds limit) {
    const Approver approver = host::approver();
    if (!approver) {
        const char* preset = std::getenv("VELTORA_APPROVAL");
        co_return preset != nullptr && std::string_view(preset) == "allow" ? Approval::Approved : Approval::Denied;
    }
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // The answer may come on any thread, also after the wait has ended; then
    // it is dropped. A copy of the sending end stays here, so that an
    // approver that lets go of its callback unanswered still leaves the
    // request to time out rather than ending the wait.
    auto [answer, answered] = veltor::one_shot<bool>();
    const veltor::OneShotSender<bool> held_open = answer;
    // Destroyed on every way out, which withdraws a prompt still showing.
    const std::unique_ptr<PendingApproval> prompt =
        (*approver)(label, [answer = std::move(answer)](bool allowed) { (void)answer.set(allowed); });

    asio::steady_timer deadline(executor, limit);
    auto waiting = asio::experimental::make_parallel_group(answered.async_wait(asio::deferred),
                                                           deadline.async_wait(asio::deferred))
                       .async_wait(asio::experimental::wait_for_one(), use_tuple);
    co_await std::move(waiting);
    co_await stop_if_aborted();
    if (const std::optional<bool> allowed = answered.value()) co_return *allowed ? Approval::Approved : Approval::Denied;
    co_return Approval::TimedOut;
}

awaitable<void> run_forever(std::string server_url, std::string device_id, std::string password,
                            pipeline::PipelineConfig cfg) {
    auto running = run_forever(std::move(server_url), std::move(device_id), std::move(password), cfg, TaskOptions{});
    co_await std::move(running);
}

awaitable<void> run_forever(std::string server_url, std::string device_id, std::string password,
                            pipeline::PipelineConfig cfg, TaskOptions options) {
    // Everything of the task (its loop, the reader and timers of each
    // connection) runs on one strand, whichever executor spawned it.
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    const auto strand = asio::make_strand(executor);
    auto running = asio::co_spawn(strand,
                                  run_task(std::move(server_url), std::move(device_id), std::move(password), cfg,
                                           std::move(options)),
                                  asio::use_awaitable);
    co_await std::move(running);
}

}  // namespace veltor_agent::host
