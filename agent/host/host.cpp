#include "veltor_agent/host/host.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "host_task.hpp"
#include "veltor/crypto.hpp"
#include "veltor/env.hpp"
#include "veltor/log.hpp"
#include "veltor/loggable.hpp"
#include "veltor_agent/access/activity.hpp"
#include "veltor_agent/access/agents.hpp"
#include "veltor_agent/access/auth.hpp"
#include "veltor_proto/signal.hpp"

namespace veltor_agent::host {

namespace asio = boost::asio;
namespace proto = veltor_proto;
using asio::awaitable;
using veltor::Status;

// A coroutine call whose arguments are copied (a std::string, a Role) is made
// in a statement of its own and awaited in the next: g++ 12 may destroy a
// temporary twice when it shares a full-expression with co_await.

namespace detail {

const std::shared_ptr<spdlog::logger>& logger() {
    static const std::shared_ptr<spdlog::logger> instance = veltor::log::get("veltor_agent::host");
    return instance;
}

awaitable<Status> send(SignalingClient& peer, const proto::Signal& signal) {
    const std::string text = proto::write(signal);
    const boost::system::error_code ec = co_await peer.write_text(text);
    if (ec) {
        co_await stop_if_aborted();
        co_return veltor::Error(ec.message());
    }
    co_return Status{};
}

awaitable<Status> send_error(SignalingClient& peer, std::string_view message) {
    const proto::Signal error = proto::Error{std::string(message)};
    co_return co_await send(peer, error);
}

void publish_no_session() {
    IN_SESSION.store(false, std::memory_order_release);
    set_agent_session(std::nullopt);
}

awaitable<void> close_current(State& state) {
    std::unique_ptr<session::Session> closing = std::move(state.session);
    co_await closing->close();
}

}  // namespace detail

namespace {

using namespace detail;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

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

// "500ms" below one second, whole seconds ("1s", "15s") from there on.
std::string short_form(std::chrono::milliseconds delay) {
    if (delay < std::chrono::seconds(1)) return std::to_string(delay.count()) + "ms";
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay).count()) + "s";
}

bool device_id_pinned() {
    return veltor::env::text("VELTORA_DEVICE_ID").has_value();
}

// ----- One connection's events ------------------------------------------------

// What the reader, the timers and the session queue leave for the loop of one
// connection. Touched only on the task's strand.
struct Link {
    Link(std::unique_ptr<SignalingClient> s, const asio::any_io_executor& executor,
         std::shared_ptr<std::optional<veltor::OneShotSender<bool>>> gone)
        : socket(std::move(s)), wake(executor), reader_room(executor), ping_timer(executor),
          credential_timer(executor), requester_gone(std::move(gone)) {}

    // The loop sleeps on this timer until its deadline or until cancelled by
    // notify(): one wake-up signal for every source.
    void notify() { wake.cancel(); }

    // The oldest waiting text frame; taking one makes room for the reader.
    std::optional<std::string> take_frame() {
        if (frames.empty()) return std::nullopt;
        std::string text = std::move(frames.front());
        frames.pop_front();
        waiting_bytes -= charge(text);
        reader_room.cancel();
        return text;
    }

    void keep_frame(std::string text) {
        // The loop is busy while a person is asked; a requester that left
        // meanwhile must not keep the prompt up for everyone else.
        if (*requester_gone && says_bye(text)) (*requester_gone)->set(true);
        waiting_bytes += charge(text);
        frames.push_back(std::move(text));
        notify();
    }

    // What a waiting frame costs: the memory its text holds and its
    // bookkeeping, so that a flood of empty frames is bounded too.
    static std::size_t charge(const std::string& text) { return text.capacity() + sizeof(std::string) * 2; }

    void shut() {
        closed = true;
        wake.cancel();
        reader_room.cancel();
        ping_timer.cancel();
        credential_timer.cancel();
        socket->drop();
    }

    static bool says_bye(const std::string& text) {
        const veltor::Result<proto::Signal> parsed = proto::read(text);
        return parsed && std::holds_alternative<proto::Bye>(*parsed);
    }

    std::unique_ptr<SignalingClient> socket;
    asio::steady_timer wake;
    asio::steady_timer reader_room;  // the reader waits here while `frames` is full
    asio::steady_timer ping_timer;
    asio::steady_timer credential_timer;
    // Picks the first source of each wait. Owned by the connection rather than
    // thread-local: the loop's coroutine resumes on any thread of the pool.
    std::minstd_rand source_order{std::random_device{}()};
    std::deque<std::string> frames;  // text frames read, not yet handled
    std::size_t waiting_bytes = 0;   // what `frames` costs, by charge()
    std::optional<boost::system::error_code> read_end;  // why reading stopped
    unsigned ping_due = 0;
    unsigned credential_due = 0;
    bool closed = false;
    std::shared_ptr<std::optional<veltor::OneShotSender<bool>>> requester_gone;
};

// What may wait while the loop is busy (an approval takes up to 45 s): a few
// of the largest messages. Beyond this the reader stops reading and the
// server's sends back up, so the host holds at most this and one message in
// reading.
constexpr std::size_t kMaxWaitingBytes = 4 * kMaxSignalMessage;

// The socket's only reader. Its reads are never cancelled, since cancelling a
// WebSocket read closes the stream; it ends when the connection is dropped.
awaitable<void> read_frames(std::shared_ptr<Link> link) {
    while (!link->closed) {
        if (link->waiting_bytes >= kMaxWaitingBytes) {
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
        link->keep_frame(std::move(received.data));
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

veltor::Error reading_stopped(const boost::system::error_code& ec, std::string_view closed_text) {
    if (ec == asio::error::eof) return veltor::Error(std::string(closed_text));
    if (ec == boost::system::errc::message_size) {
        return veltor::Error("the server sent a message larger than " + std::to_string(kMaxSignalMessage) + " bytes");
    }
    return veltor::Error(ec.message());
}

// Registration ended with the server saying that another device holds the
// identifier; recognised by its type, not by its text.
struct IdTaken {};

using ConnectionEnd = std::variant<IdTaken, veltor::Error>;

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
    if (!applied) logger()->warn("bad answer: {}", veltor::loggable(applied.error().full()));
    co_return Status{};
}

awaitable<Status> on_ice(State& state, const proto::Ice& ice) {
    if (!state.session) co_return Status{};
    auto applying = state.session->on_ice(ice.candidate);
    const Status applied = co_await std::move(applying);
    co_await stop_if_aborted();
    if (!applied) logger()->debug("bad ice: {}", veltor::loggable(applied.error().full()));
    co_return Status{};
}

awaitable<Status> on_frame(Task& task, Link& link, const std::string& text) {
    const veltor::Result<proto::Signal> parsed = proto::read(text);
    if (!parsed) co_return Status{};
    const proto::Signal& signal = *parsed;
    if (const auto* connect = std::get_if<proto::Connect>(&signal)) {
        co_return co_await challenge(task, *link.socket, connect->origin);
    }
    if (const auto* auth_message = std::get_if<proto::Auth>(&signal)) {
        co_return co_await on_auth(task, *link.socket, *auth_message);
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
        co_return co_await send(*link.socket, offer);
    }
    case session::Outgoing::Kind::Ice: {
        const proto::Signal ice = proto::Ice{item.text};
        co_return co_await send(*link.socket, ice);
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
        co_return co_await send_error(*link.socket, item.text);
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
    boost::system::error_code ec;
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
            const boost::system::error_code ec = co_await link.socket->ping();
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
    const Status sent = co_await send(*link.socket, hello);
    if (!sent) co_return sent.error();

    const Clock::time_point deadline = Clock::now() + task.timing().registration_limit;
    for (;;) {
        if (const std::optional<std::string> text = link.take_frame()) {
            const veltor::Result<proto::Signal> parsed = proto::read(*text);
            if (!parsed) continue;
            if (const auto* server_challenge = std::get_if<proto::RegisterChallenge>(&*parsed)) {
                const std::string message = proto::register_message(task.device_id, server_challenge->nonce);
                const proto::Signal proof = proto::RegisterProof{veltor::crypto::hex_encode(key.sign(message))};
                const Status proved = co_await send(*link.socket, proof);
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
    auto connecting = task.options.connect(task.url, task.timing().handshake_limit);
    SignalingResult opened = co_await std::move(connecting);
    if (!opened) co_return opened.error();
    const auto link = std::make_shared<Link>(std::move(opened).value(), task.strand, task.requester_gone);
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
    if (veltor::env::text("VELTORA_REQUIRE_APPROVAL") == "1") set_require_approval(true);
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
                // The error may be the server's own text.
                logger()->warn("signaling connection lost: {}", veltor::loggable(std::get<veltor::Error>(end).full()));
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
