// The harness of the host task's suites: scripted signalling servers on
// 127.0.0.1 (and in memory), a recording session double, an approver the
// test answers, and the steps of registering and admitting peers. Each test
// runs the real task, plays the server (and the viewers and agents behind
// it) with a script, then aborts the task.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "fake_signaling.hpp"
#include "log_capture.hpp"
#include "test_support.hpp"
#include "veltor/crypto.hpp"
#include "veltor/log.hpp"
#include "veltor_agent/access/activity.hpp"
#include "veltor_agent/access/agents.hpp"
#include "veltor_agent/access/auth.hpp"
#include "veltor_agent/host/host.hpp"
#include "veltor_agent/session/session.hpp"
#include "veltor_proto/signal.hpp"

namespace veltor_test::host_harness {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace proto = veltor_proto;
namespace host = veltor_agent::host;
namespace session = veltor_agent::session;
namespace agents = veltor_agent::agents;
namespace activity = veltor_agent::activity;
using tcp = asio::ip::tcp;
using asio::awaitable;
using session::Outgoing;
using veltor_test::ScopedEnv;
using namespace std::chrono_literals;

// Scripts never put a temporary that owns resources into a co_await
// statement: g++ 12 may destroy such a temporary twice. Messages to the host
// are therefore posted (no co_await), and awaited calls take views or names.

constexpr const char* kDeviceId = "123456789";
constexpr std::string_view kPassword = "ABCDEF23";
constexpr auto kPatience = 3s;  // how long a script waits for the host before it fails
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Ends a script whose expectation failed; the failure is already reported.
struct ScriptFailed {};

[[noreturn]] inline void fail_script(const std::string& why) {
    ADD_FAILURE() << why;
    throw ScriptFailed{};
}

inline host::Timing test_timing() {
    host::Timing timing;
    // Generous enough for a loaded test machine; only the tests of stalled
    // servers wait them out.
    timing.handshake_limit = 1000ms;
    timing.registration_limit = 1000ms;
    timing.ping_period = 1h;
    timing.credential_period = 1h;
    timing.backoff_first = 10ms;
    timing.backoff_max = 40ms;
    timing.pinned_wait = 60ms;
    timing.approval_limit = 300ms;
    timing.denial_memory = 300ms;
    return timing;
}

inline std::string proof(std::string_view key, std::string_view nonce) {
    return veltor::crypto::hex_encode(veltor::crypto::hmac_sha256(key, nonce));
}

inline std::string answer_mac(std::string_view key, std::string_view nonce, std::string_view sdp) {
    const std::string message = std::string(nonce) + "|" + std::string(sdp);
    return veltor::crypto::hex_encode(veltor::crypto::hmac_sha256(key, message));
}

// ----- Log lines -------------------------------------------------------------

// Every log line, with the host's debug lines among them.
class LogCapture : public veltor_test::LogCapture {
public:
    LogCapture() : veltor_test::LogCapture("info,veltor_agent::host=debug") {}

    // The lines of the host's target that start with `prefix`, in order.
    std::vector<std::string> host_lines(std::string_view prefix) const {
        std::vector<std::string> out;
        for (const std::string& line : lines()) {
            const std::string_view rest = std::string_view(line).substr(line.find(' ') + 1);
            const std::string_view target = "veltor_agent::host: ";
            if (rest.starts_with(target) && rest.substr(target.size()).starts_with(prefix)) {
                out.emplace_back(rest.substr(target.size()));
            }
        }
        return out;
    }
};

// ----- Activity records ------------------------------------------------------

using Record = std::tuple<std::string, std::string, std::string>;  // kind, origin, detail

inline std::vector<Record> records() {
    std::vector<activity::Entry> entries = activity::recent(1000);
    std::reverse(entries.begin(), entries.end());
    std::vector<Record> out;
    for (const auto& entry : entries) out.emplace_back(entry.kind, entry.origin, entry.detail);
    return out;
}

// ----- A recording test double of the session ------------------------------

class SessionLog;

class FakeSession final : public session::Session {
public:
    FakeSession(SessionLog& log, agents::Role role, std::uint64_t no) : log_(log), role_(std::move(role)), no_(no) {}
    ~FakeSession() override { FakeSession::release(); }

    const agents::Role& role() const override { return role_; }
    std::uint64_t session_no() const override { return no_; }
    awaitable<veltor::Status> on_answer(std::string sdp) override;
    awaitable<veltor::Status> on_ice(std::string candidate_json) override;
    void release() override;
    awaitable<void> close() override;

private:
    void note(const std::string& what);
    SessionLog& log_;
    agents::Role role_;
    std::uint64_t no_;
    bool released_ = false;
};

constexpr std::string_view kBrokenSdp = "v=0 broken";
constexpr std::string_view kBrokenCandidate = "{\"candidate\":\"broken\"}";

// What the sessions were asked to do, in order: "start 1", "answer 1 <sdp>",
// "ice 1 <candidate>", "release 1", "close 1".
class SessionLog {
public:
    std::vector<std::string> events;
    std::map<std::uint64_t, agents::Role> roles;
    std::optional<session::OutgoingSender> sender;  // the last started session's
    std::optional<veltor::Error> fail_next_start;
    std::chrono::milliseconds start_time{0};

    bool has(std::string_view event) const { return std::find(events.begin(), events.end(), event) != events.end(); }
    std::ptrdiff_t position(std::string_view event) const {
        return std::find(events.begin(), events.end(), event) - events.begin();
    }

    session::Starter starter() {
        return [this](agents::Role role, session::OutgoingSender outgoing, std::uint64_t no, veltor_agent::pipeline::PipelineConfig) {
            return start(std::move(role), std::move(outgoing), no);
        };
    }

private:
    awaitable<session::Session::StartResult> start(agents::Role role, session::OutgoingSender outgoing,
                                                   std::uint64_t no) {
        events.push_back("start " + std::to_string(no));
        if (start_time > 0ms) {
            const asio::any_io_executor executor = co_await asio::this_coro::executor;
            asio::steady_timer starting(executor, start_time);
            co_await starting.async_wait(asio::use_awaitable);
        }
        if (fail_next_start) {
            const veltor::Error error = *std::exchange(fail_next_start, std::nullopt);
            co_return error;
        }
        roles[no] = role;
        sender = outgoing;
        // Like a real session, it queues its offer before it is handed over.
        outgoing.send(Outgoing::offer(no, "v=0 offer " + std::to_string(no)));
        std::unique_ptr<session::Session> made = std::make_unique<FakeSession>(*this, std::move(role), no);
        co_return std::move(made);
    }
};

inline void FakeSession::note(const std::string& what) { log_.events.push_back(what + " " + std::to_string(no_)); }

inline awaitable<veltor::Status> FakeSession::on_answer(std::string sdp) {
    note("answer");
    log_.events.back() += " " + sdp;
    if (sdp == kBrokenSdp) co_return veltor::Error("malformed sdp").context("could not set remote description");
    co_return veltor::Status{};
}

inline awaitable<veltor::Status> FakeSession::on_ice(std::string candidate_json) {
    note("ice");
    log_.events.back() += " " + candidate_json;
    if (candidate_json == kBrokenCandidate) co_return veltor::Error("no such transport").context("could not add candidate");
    co_return veltor::Status{};
}

inline void FakeSession::release() {
    if (std::exchange(released_, true)) return;
    note("release");
}

inline awaitable<void> FakeSession::close() {
    release();
    note("close");
    co_return;
}

// ----- The approver ----------------------------------------------------------

// The test's stand-in for the shell's prompts.
class Approvals {
public:
    enum class Mode { Allow, Deny, Silent };

    explicit Approvals(Mode mode) : state_(std::make_shared<Shared>()) { state_->mode = mode; }

    void install() const {
        auto state = state_;
        host::set_approver(std::make_shared<const host::ApproverFn>(
            [state](std::string label, host::ApprovalAnswer answer) -> std::unique_ptr<host::PendingApproval> {
                Mode mode;
                {
                    std::lock_guard lock(state->mutex);
                    state->labels.push_back(label);
                    state->answers.push_back(answer);
                    mode = state->mode;
                }
                // One answer comes at once on the caller's thread, the other
                // from a thread of its own, as the shell's may.
                if (mode == Mode::Deny) answer(false);
                if (mode == Mode::Allow) std::thread([answer] { answer(true); }).join();
                return std::make_unique<Prompt>(state);
            }));
    }
    void set_mode(Mode mode) const {
        std::lock_guard lock(state_->mutex);
        state_->mode = mode;
    }
    std::vector<std::string> labels() const {
        std::lock_guard lock(state_->mutex);
        return state_->labels;
    }
    host::ApprovalAnswer answer(std::size_t i) const {
        std::lock_guard lock(state_->mutex);
        return state_->answers.at(i);
    }
    int withdrawn() const { return state_->withdrawn.load(); }

private:
    struct Shared {
        std::mutex mutex;
        Mode mode = Mode::Silent;
        std::vector<std::string> labels;
        std::vector<host::ApprovalAnswer> answers;
        std::atomic<int> withdrawn{0};
    };
    class Prompt final : public host::PendingApproval {
    public:
        explicit Prompt(std::shared_ptr<Shared> state) : state_(std::move(state)) {}
        ~Prompt() override { ++state_->withdrawn; }

    private:
        std::shared_ptr<Shared> state_;
    };
    std::shared_ptr<Shared> state_;
};

// ----- The server's end of the host's connection -----------------------------

template <typename Stream>
class BasicPeer {
public:
    explicit BasicPeer(websocket::stream<Stream> ws) : ws_(std::move(ws)), pings_(std::make_shared<int>(0)) {
        ws_.control_callback([pings = pings_](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::ping) ++*pings;
        });
    }

    // The text of the next message from the host. Pings that arrive before it
    // are counted.
    awaitable<std::string> read_text() {
        beast::flat_buffer buffer;
        beast::get_lowest_layer(ws_).expires_after(kPatience);
        const auto [ec, size] = co_await ws_.async_read(buffer, use_tuple);
        beast::get_lowest_layer(ws_).expires_never();
        if (ec) fail_script("expected a message from the host: " + ec.message());
        co_return beast::buffers_to_string(buffer.data());
    }

    awaitable<proto::Signal> read() {
        const std::string text = co_await read_text();
        veltor::Result<proto::Signal> parsed = proto::read(text);
        if (!parsed) fail_script("the host sent an unreadable message: " + text);
        co_return std::move(parsed).value();
    }

    template <typename T>
    awaitable<T> expect() {
        const proto::Signal signal = co_await read();
        if (const T* wanted = std::get_if<T>(&signal)) co_return *wanted;
        fail_script("unexpected message from the host: " + proto::write(signal));
    }

    // Queues a message to the host; writes go out in order.
    void post(const proto::Signal& signal) { post_text(proto::write(signal)); }
    void post_text(std::string text, bool binary = false) {
        outbox_.emplace_back(std::move(text), binary);
        if (!writing_) {
            writing_ = true;
            asio::co_spawn(ws_.get_executor(), write_all(), asio::detached);
        }
    }

    // Waits for queued messages to go out, then closes with a closing handshake.
    awaitable<void> close() {
        co_await flushed();
        const websocket::close_reason reason(websocket::close_code::normal);
        co_await ws_.async_close(reason, use_tuple);
    }
    // Drops the TCP connection without a closing handshake.
    void drop() { beast::get_lowest_layer(ws_).close(); }

    // Waits until the host ends the connection; reads and drops what comes before.
    awaitable<void> until_closed() {
        for (;;) {
            beast::flat_buffer buffer;
            beast::get_lowest_layer(ws_).expires_after(kPatience);
            const auto [ec, size] = co_await ws_.async_read(buffer, use_tuple);
            if (ec == beast::error::timeout) fail_script("the host kept the connection open");
            if (ec) co_return;
        }
    }

    int pings() const { return *pings_; }

private:
    awaitable<void> write_all() {
        while (!outbox_.empty()) {
            const auto [text, binary] = outbox_.front();
            ws_.binary(binary);
            co_await ws_.async_write(asio::buffer(text), use_tuple);
            outbox_.pop_front();
        }
        writing_ = false;
    }
    awaitable<void> flushed() {
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        asio::steady_timer poll(executor);
        while (writing_) {
            poll.expires_after(1ms);
            co_await poll.async_wait(use_tuple);
        }
    }

    websocket::stream<Stream> ws_;
    std::shared_ptr<int> pings_;
    std::deque<std::pair<std::string, bool>> outbox_;
    bool writing_ = false;
};

using Peer = BasicPeer<beast::tcp_stream>;
using TlsPeer = BasicPeer<beast::ssl_stream<beast::tcp_stream>>;

// Plays the server's side of a registration with `challenges` challenges and
// checks each proof; yields the host's Register.
template <typename P>
awaitable<proto::Register> accept_registration(P& peer, int challenges = 1) {
    const proto::Register hello = co_await peer.template expect<proto::Register>();
    const auto public_key = veltor::crypto::hex_decode(hello.public_key);
    if (!public_key || public_key->size() != 32) fail_script("bad public key in Register: " + hello.public_key);
    veltor::crypto::PublicKey key{};
    std::copy(public_key->begin(), public_key->end(), key.begin());
    for (int i = 1; i <= challenges; ++i) {
        const std::string nonce = "nonce-" + std::to_string(i);
        peer.post(proto::RegisterChallenge{nonce});
        const proto::RegisterProof proved = co_await peer.template expect<proto::RegisterProof>();
        const auto signature = veltor::crypto::hex_decode(proved.signature);
        veltor::crypto::Signature sig{};
        if (!signature || signature->size() != sig.size()) fail_script("bad signature: " + proved.signature);
        std::copy(signature->begin(), signature->end(), sig.begin());
        EXPECT_EQ(proved.signature, veltor::crypto::hex_encode(sig)) << "signature not in lower-case hex";
        EXPECT_TRUE(veltor::crypto::ed25519_verify(key, sig, proto::register_message(hello.device_id, nonce)))
            << "challenge " << i;
    }
    peer.post(proto::Registered{});
    co_return hello;
}

// ----- The harness -----------------------------------------------------------

// One host task, its state directory, its logs and a listening socket for the
// script to accept it on.
class Harness {
public:
    Harness() : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        options.timing = test_timing();
        options.start_session = sessions.starter();
        reset_status();
    }
    ~Harness() { reset_status(); }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/ws"; }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }

    // Runs the host task until `script` ends, then aborts it and checks that
    // it stops at once, with everything it started.
    template <typename Script>
    void run(Script script, std::string server_url = {}) {
        if (server_url.empty()) server_url = url();
        asio::cancellation_signal abort;
        bool stopped = false;
        Clock::time_point aborted_at{};
        asio::co_spawn(io, host::run_forever(server_url, kDeviceId, std::string(kPassword), {}, options),
                       asio::bind_cancellation_slot(abort.slot(), [&](std::exception_ptr) {
                           stopped = true;
                           stop_time = Clock::now() - aborted_at;
                       }));
        asio::co_spawn(io, script(), [&](std::exception_ptr error) {
            if (error) {
                try {
                    std::rethrow_exception(error);
                } catch (const ScriptFailed&) {
                } catch (const std::exception& e) {
                    ADD_FAILURE() << "script: " << e.what();
                }
            }
            aborted_at = Clock::now();
            abort.emit(asio::cancellation_type::terminal);
            acceptor_.close();
        });
        io.run_for(20s);
        EXPECT_TRUE(stopped) << "the host task did not stop when aborted";
        EXPECT_TRUE(io.stopped()) << "work of the host task outlived it";
        EXPECT_LT(stop_time, 1s);
    }

    // The connections accepted stay open until the task has been aborted,
    // so that the abort, not a closed connection, is what ends the task.
    awaitable<Peer*> accept() {
        tcp::socket socket = co_await accept_tcp();
        websocket::stream<beast::tcp_stream> ws(std::move(socket));
        beast::get_lowest_layer(ws).expires_after(kPatience);
        const auto [ec] = co_await ws.async_accept(use_tuple);
        if (ec) fail_script("WebSocket accept failed: " + ec.message());
        beast::get_lowest_layer(ws).expires_never();
        peers_.push_back(std::make_unique<Peer>(std::move(ws)));
        co_return peers_.back().get();
    }

    // A connection that never says anything.
    awaitable<void> accept_silently() {
        tcp::socket socket = co_await accept_tcp();
        silent_.push_back(std::move(socket));
    }

    awaitable<tcp::socket> accept_tcp() {
        asio::steady_timer patience(io, kPatience);
        patience.async_wait([this](beast::error_code ec) {
            if (!ec) acceptor_.cancel();
        });
        auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
        patience.cancel();
        if (ec) fail_script("the host did not connect: " + ec.message());
        co_return std::move(socket);
    }

    // An accepted and registered connection.
    awaitable<Peer*> registered() {
        Peer* peer = co_await accept();
        co_await accept_registration(*peer);
        co_await until_logged("info veltor_agent::host: registered; waiting for a viewer");
        co_return peer;
    }

    template <typename Condition>
    awaitable<void> eventually(Condition condition, std::string_view what) {
        asio::steady_timer poll(io);
        const auto deadline = Clock::now() + kPatience;
        while (!condition()) {
            if (Clock::now() > deadline) fail_script("timed out waiting for: " + std::string(what));
            poll.expires_after(2ms);
            co_await poll.async_wait(use_tuple);
        }
    }

    awaitable<void> until_logged(std::string_view line) {
        co_await eventually([this, line] { return logs.has(line); }, line);
    }

    awaitable<void> pause(std::chrono::milliseconds time) {
        asio::steady_timer timer(io, time);
        co_await timer.async_wait(use_tuple);
    }

    using Clock = std::chrono::steady_clock;

    veltor_test::StateDirFixture state;
    LogCapture logs;
    SessionLog sessions;
    host::TaskOptions options;
    Clock::duration stop_time{};
    asio::io_context io;

private:
    static void reset_status() {
        host::set_approver(nullptr);
        host::set_require_approval(false);
        host::set_agent_session(std::nullopt);
        host::IN_SESSION.store(false);
        host::REGISTERED.store(false);
    }

    tcp::acceptor acceptor_;
    std::vector<std::unique_ptr<Peer>> peers_;
    std::vector<tcp::socket> silent_;
};

// A viewer or agent asks for the device and proves a key; yields the nonce it
// answered. What the host says next is left to the caller.
inline awaitable<std::string> knock(Peer& peer, std::string_view origin, std::string_view key,
                                    std::string_view cred = {}, bool headless = false) {
    peer.post(proto::Connect{kDeviceId, std::string(origin)});
    const proto::AuthRequired challenge = co_await peer.expect<proto::AuthRequired>();
    peer.post(proto::Auth{proof(key, challenge.nonce), std::string(cred), headless});
    co_return challenge.nonce;
}

// Whether an admission ends a current session, whose peer the host then
// tells so before the offer of the new one goes out.
enum class Replacing { No, Yes };

inline awaitable<void> expect_offer(Peer& peer, std::uint64_t no, Replacing replacing) {
    if (replacing == Replacing::Yes) {
        const proto::Error notice = co_await peer.expect<proto::Error>();
        EXPECT_EQ(notice.message, "another viewer took over this device");
    }
    const proto::Offer offer = co_await peer.expect<proto::Offer>();
    EXPECT_EQ(offer.sdp, "v=0 offer " + std::to_string(no));
}

// A person admitted with the password, through to the offer of session `no`.
inline awaitable<std::string> admit_person(Peer& peer, std::string_view origin, std::uint64_t no,
                                           Replacing replacing = Replacing::No) {
    const std::string nonce = co_await knock(peer, origin, kPassword);
    co_await expect_offer(peer, no, replacing);
    co_return nonce;
}

inline awaitable<std::string> admit_agent(Peer& peer, std::string_view origin, const agents::AgentCred& cred,
                                          std::uint64_t no, Replacing replacing = Replacing::No) {
    const std::string nonce = co_await knock(peer, origin, cred.token, cred.id);
    co_await expect_offer(peer, no, replacing);
    co_return nonce;
}

inline agents::AgentCred make_agent(std::string_view name, bool unattended) {
    veltor::Result<agents::AgentCred> added = agents::add(name, {"view", "input"}, unattended, std::nullopt, {});
    EXPECT_TRUE(added.ok());
    return std::move(added).value();
}

}  // namespace veltor_test::host_harness
