// The host task against scripted signalling servers on 127.0.0.1: each test
// runs the real task and plays the server (and the viewers and agents behind
// it) with a script, then aborts the task.
#include "veltor_agent/host.hpp"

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
#include "veltor_agent/activity.hpp"
#include "veltor_agent/agents.hpp"
#include "veltor_agent/auth.hpp"
#include "veltor_agent/session.hpp"
#include "veltor_proto/signal.hpp"

namespace {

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

[[noreturn]] void fail_script(const std::string& why) {
    ADD_FAILURE() << why;
    throw ScriptFailed{};
}

host::Timing test_timing() {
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

std::string proof(std::string_view key, std::string_view nonce) {
    return veltor::crypto::hex_encode(veltor::crypto::hmac_sha256(key, nonce));
}

std::string answer_mac(std::string_view key, std::string_view nonce, std::string_view sdp) {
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

std::vector<Record> records() {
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

void FakeSession::note(const std::string& what) { log_.events.push_back(what + " " + std::to_string(no_)); }

awaitable<veltor::Status> FakeSession::on_answer(std::string sdp) {
    note("answer");
    log_.events.back() += " " + sdp;
    if (sdp == kBrokenSdp) co_return veltor::Error("malformed sdp").context("could not set remote description");
    co_return veltor::Status{};
}

awaitable<veltor::Status> FakeSession::on_ice(std::string candidate_json) {
    note("ice");
    log_.events.back() += " " + candidate_json;
    if (candidate_json == kBrokenCandidate) co_return veltor::Error("no such transport").context("could not add candidate");
    co_return veltor::Status{};
}

void FakeSession::release() {
    if (std::exchange(released_, true)) return;
    note("release");
}

awaitable<void> FakeSession::close() {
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
awaitable<std::string> knock(Peer& peer, std::string_view origin, std::string_view key, std::string_view cred = {},
                             bool headless = false) {
    peer.post(proto::Connect{kDeviceId, std::string(origin)});
    const proto::AuthRequired challenge = co_await peer.expect<proto::AuthRequired>();
    peer.post(proto::Auth{proof(key, challenge.nonce), std::string(cred), headless});
    co_return challenge.nonce;
}

// Whether an admission ends a current session, whose peer the host then
// tells so before the offer of the new one goes out.
enum class Replacing { No, Yes };

awaitable<void> expect_offer(Peer& peer, std::uint64_t no, Replacing replacing) {
    if (replacing == Replacing::Yes) {
        const proto::Error notice = co_await peer.expect<proto::Error>();
        EXPECT_EQ(notice.message, "another viewer took over this device");
    }
    const proto::Offer offer = co_await peer.expect<proto::Offer>();
    EXPECT_EQ(offer.sdp, "v=0 offer " + std::to_string(no));
}

// A person admitted with the password, through to the offer of session `no`.
awaitable<std::string> admit_person(Peer& peer, std::string_view origin, std::uint64_t no,
                                    Replacing replacing = Replacing::No) {
    const std::string nonce = co_await knock(peer, origin, kPassword);
    co_await expect_offer(peer, no, replacing);
    co_return nonce;
}

awaitable<std::string> admit_agent(Peer& peer, std::string_view origin, const agents::AgentCred& cred,
                                   std::uint64_t no, Replacing replacing = Replacing::No) {
    const std::string nonce = co_await knock(peer, origin, cred.token, cred.id);
    co_await expect_offer(peer, no, replacing);
    co_return nonce;
}

agents::AgentCred make_agent(std::string_view name, bool unattended) {
    veltor::Result<agents::AgentCred> added = agents::add(name, {"view", "input"}, unattended, std::nullopt, {});
    EXPECT_TRUE(added.ok());
    return std::move(added).value();
}

// =============================================================================
// Registration and reconnects
// =============================================================================

class RegistrationTest : public ::testing::TestWithParam<int> {};

TEST_P(RegistrationTest, AnswersEveryChallengeWithASignatureOfTheDeviceKey) {
    const int challenges = GetParam();
    Harness h;
    const std::string url = h.url();
    proto::Register hello;
    h.run([&]() -> awaitable<void> {
        Peer* peer = co_await h.accept();
        hello = co_await accept_registration(*peer, challenges);
        co_await h.until_logged("info veltor_agent::host: registered; waiting for a viewer");
        EXPECT_TRUE(host::REGISTERED.load());
        // The first ping goes out at once, not after its period of an hour;
        // it reaches us before the reply to a later request.
        peer->post(proto::Connect{kDeviceId, "o"});
        co_await peer->expect<proto::AuthRequired>();
        peer->post(proto::Connect{kDeviceId, "o"});
        co_await peer->expect<proto::AuthRequired>();
        EXPECT_EQ(peer->pings(), 1);
    });
    EXPECT_EQ(hello.device_id, kDeviceId);
    // The key sent is the stored device key's.
    const veltor::crypto::SigningKey key = veltor_agent::auth::load_or_create_device_key();
    EXPECT_EQ(hello.public_key, veltor::crypto::hex_encode(key.public_key()));
    EXPECT_TRUE(h.logs.has("info veltor_agent::host: Veltora host  device id: 123456789  server: " + url));
    EXPECT_EQ(host::current_device_id(), kDeviceId);
}

INSTANTIATE_TEST_SUITE_P(Challenges, RegistrationTest, ::testing::Values(0, 1, 2),
                         [](const auto& tested) { return std::to_string(tested.param) + "Challenges"; });

TEST(HostRegistration, SkipsFramesThatAreNotForRegistration) {
    Harness h;
    h.run([&]() -> awaitable<void> {
        Peer* peer = co_await h.accept();
        co_await peer->expect<proto::Register>();
        peer->post_text("{\"type\":\"registered\"}", /*binary=*/true);
        peer->post_text("not json");
        peer->post_text("{\"type\":\"Registered\"}");
        peer->post_text("{\"type\":\"registered\",\"type\":\"registered\"}");
        peer->post_text("[\"register_challenge\"]");
        peer->post(proto::AuthRequired{"x"});
        peer->post(proto::RegisterChallenge{"n"});
        // Had any of these counted as Registered, the challenge would go
        // unanswered.
        co_await peer->expect<proto::RegisterProof>();
        EXPECT_FALSE(host::REGISTERED.load());
        peer->post(proto::Registered{});
        co_await h.until_logged("info veltor_agent::host: registered; waiting for a viewer");
    });
}

TEST(HostRegistration, PingsFollowTheirPeriod) {
    Harness h;
    h.options.timing.ping_period = 20ms;
    h.run([&]() -> awaitable<void> {
        Peer* peer = co_await h.registered();
        co_await h.pause(150ms);
        peer->post(proto::Connect{kDeviceId, "o"});
        co_await peer->expect<proto::AuthRequired>();
        EXPECT_GE(peer->pings(), 4);
    });
}

struct FailedRegistration {
    const char* name;
    // Misbehaves on the first connection and waits (keeping it open) until
    // the host has given up with `line`.
    awaitable<void> (*serve)(Harness& h, std::string_view line);
    const char* error;
};

void PrintTo(const FailedRegistration& c, std::ostream* out) { *out << c.name; }

class FailedRegistrationTest : public ::testing::TestWithParam<FailedRegistration> {};

TEST_P(FailedRegistrationTest, EndsTheConnectionAndReconnectsAfterTheBackOff) {
    const FailedRegistration& c = GetParam();
    Harness h;
    const std::string lost = std::string("warning veltor_agent::host: signaling connection lost: ") + c.error;
    h.run([&]() -> awaitable<void> {
        co_await c.serve(h, lost);
        co_await h.until_logged("info veltor_agent::host: reconnecting in 10ms");
        EXPECT_FALSE(host::REGISTERED.load());
        Peer* again = co_await h.accept();
        co_await again->expect<proto::Register>();
    });
    EXPECT_EQ(h.logs.count(lost), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedRegistrationTest,
    ::testing::Values(
        FailedRegistration{"Silence",
                           [](Harness& h, std::string_view line) -> awaitable<void> {
                               Peer* peer = co_await h.accept();
                               co_await peer->expect<proto::Register>();
                               co_await h.until_logged(line);
                           },
                           "registration timed out"},
        FailedRegistration{"ClosingHandshake",
                           [](Harness& h, std::string_view line) -> awaitable<void> {
                               Peer* peer = co_await h.accept();
                               co_await peer->expect<proto::Register>();
                               co_await peer->close();
                               co_await h.until_logged(line);
                           },
                           "server closed during registration"},
        FailedRegistration{"DroppedConnection",
                           [](Harness& h, std::string_view line) -> awaitable<void> {
                               Peer* peer = co_await h.accept();
                               co_await peer->expect<proto::Register>();
                               peer->drop();
                               co_await h.until_logged(line);
                           },
                           "server closed during registration"},
        FailedRegistration{"ServerError",
                           [](Harness& h, std::string_view line) -> awaitable<void> {
                               Peer* peer = co_await h.accept();
                               co_await peer->expect<proto::Register>();
                               peer->post(proto::Error{"server is shutting down"});
                               co_await h.until_logged(line);
                           },
                           "server is shutting down"},
        FailedRegistration{"StalledWebSocketHandshake",
                           [](Harness& h, std::string_view line) -> awaitable<void> {
                               co_await h.accept_silently();
                               co_await h.until_logged(line);
                           },
                           "The socket was closed due to a timeout"}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST(HostReconnect, DelaysDoubleUpToTheLimitAndStartOverAfterARegistration) {
    Harness h;
    h.run([&]() -> awaitable<void> {
        for (int i = 0; i < 4; ++i) {
            Peer* peer = co_await h.accept();
            co_await peer->expect<proto::Register>();
            co_await peer->close();
        }
        Peer* peer = co_await h.registered();
        co_await peer->close();
        co_await h.until_logged("warning veltor_agent::host: signaling connection lost: server closed the connection");
        co_await h.eventually([&] { return h.logs.host_lines("reconnecting in").size() == 5; }, "fifth reconnect");
    });
    const std::vector<std::string> expected = {"reconnecting in 10ms", "reconnecting in 20ms", "reconnecting in 40ms",
                                               "reconnecting in 40ms", "reconnecting in 10ms"};
    EXPECT_EQ(h.logs.host_lines("reconnecting in"), expected);
}

struct DelayText {
    std::chrono::milliseconds delay;
    const char* text;
};

void PrintTo(const DelayText& c, std::ostream* out) { *out << c.delay.count() << "ms"; }

class DelayTextTest : public ::testing::TestWithParam<DelayText> {};

TEST_P(DelayTextTest, ReconnectLineShowsTheDelayInItsShortForm) {
    Harness h;
    h.options.timing.backoff_first = GetParam().delay;
    // A port that nobody listens on: the connection is refused at once, and
    // the abort ends the wait that follows.
    std::string refused_url;
    {
        tcp::acceptor closed(h.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        refused_url = "ws://127.0.0.1:" + std::to_string(closed.local_endpoint().port()) + "/ws";
    }
    const std::string line = std::string("info veltor_agent::host: reconnecting in ") + GetParam().text;
    h.run([&]() -> awaitable<void> { co_await h.until_logged(line); }, refused_url);
    EXPECT_TRUE(h.logs.has("warning veltor_agent::host: signaling connection lost: Connection refused"));
}

INSTANTIATE_TEST_SUITE_P(Delays, DelayTextTest,
                         ::testing::Values(DelayText{500ms, "500ms"}, DelayText{999ms, "999ms"},
                                           DelayText{1000ms, "1s"}, DelayText{1999ms, "1s"},
                                           DelayText{15000ms, "15s"}),
                         [](const auto& tested) { return std::to_string(tested.param.delay.count()) + "ms"; });

TEST(HostReconnect, UnusableUrlsFollowTheBackOff) {
    for (const char* url : {"http://127.0.0.1:1/ws", "ws://", "not a url"}) {
        SCOPED_TRACE(url);
        Harness h;
        h.run([&]() -> awaitable<void> {
            co_await h.eventually([&] { return h.logs.host_lines("reconnecting in").size() >= 2; }, "two reconnects");
        }, url);
        EXPECT_GE(h.logs.host_lines("signaling connection lost: ").size(), 2u);
    }
}

// =============================================================================
// TLS
// =============================================================================

struct Certificate {
    std::string cert_pem;
    std::string key_pem;
};

// A self-signed certificate for `dns_name`, valid from yesterday to tomorrow.
Certificate make_certificate(const std::string& dns_name) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(dns_name.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(cert, name);
    const auto add_extension = [&](int nid, const std::string& value) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        X509_add_ext(cert, extension, -1);
        X509_EXTENSION_free(extension);
    };
    add_extension(NID_subject_alt_name, "DNS:" + dns_name);
    add_extension(NID_basic_constraints, "critical,CA:TRUE");
    X509_sign(cert, key, EVP_sha256());

    const auto to_pem = [](auto write) {
        BIO* bio = BIO_new(BIO_s_mem());
        write(bio);
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        std::string out(data, static_cast<std::size_t>(size));
        BIO_free(bio);
        return out;
    };
    Certificate out{to_pem([&](BIO* bio) { PEM_write_bio_X509(bio, cert); }),
                    to_pem([&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); })};
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

TEST(HostTls, VerifiesTheServerCertificateAgainstTheTrustedRootsForTheUrlsHost) {
    const Certificate certificate = make_certificate("localhost");
    veltor_test::TempDir roots;
    const auto roots_file = roots.path() / "roots.pem";
    std::ofstream(roots_file) << certificate.cert_pem;
    // OpenSSL's default trust store honours this variable.
    ScopedEnv trusted("SSL_CERT_FILE", roots_file.string());

    ssl::context server_tls(ssl::context::tls_server);
    server_tls.use_certificate_chain(asio::buffer(certificate.cert_pem));
    server_tls.use_private_key(asio::buffer(certificate.key_pem), ssl::context::pem);

    struct Case {
        const char* host;
        bool trusted;
    };
    for (const Case c : {Case{"localhost", true}, Case{"127.0.0.1", false}}) {
        SCOPED_TRACE(c.host);
        Harness h;
        const std::string url = std::string("wss://") + c.host + ":" + std::to_string(h.port()) + "/ws";
        h.run([&]() -> awaitable<void> {
            tcp::socket socket = co_await h.accept_tcp();
            websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(socket), server_tls);
            beast::get_lowest_layer(ws).expires_after(kPatience);
            const auto [tls_ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, use_tuple);
            if (!c.trusted) {
                EXPECT_TRUE(tls_ec);
                co_await h.eventually([&] { return !h.logs.host_lines("reconnecting in").empty(); }, "a reconnect");
                co_return;
            }
            if (tls_ec) fail_script("TLS handshake failed: " + tls_ec.message());
            const auto [ws_ec] = co_await ws.async_accept(use_tuple);
            if (ws_ec) fail_script("WebSocket accept failed: " + ws_ec.message());
            beast::get_lowest_layer(ws).expires_never();
            TlsPeer peer(std::move(ws));
            co_await accept_registration(peer);
            co_await h.until_logged("info veltor_agent::host: registered; waiting for a viewer");
        }, url);
        const std::vector<std::string> lost = h.logs.host_lines("signaling connection lost: ");
        if (c.trusted) {
            EXPECT_TRUE(lost.empty());
        } else {
            ASSERT_FALSE(lost.empty());
            EXPECT_NE(lost.front().find("certificate verify failed"), std::string::npos) << lost.front();
        }
    }
}

// =============================================================================
// A device identifier that another device holds
// =============================================================================

constexpr std::string_view kTaken = "device id 123456789 is registered to another device";

TEST(HostIdTaken, UnpinnedIdIsRenewedAndTheHostReconnectsAtOnce) {
    Harness h;
    std::string renewed;
    h.run([&]() -> awaitable<void> {
        Peer* first = co_await h.accept();
        co_await first->expect<proto::Register>();
        first->post(proto::Error{std::string(kTaken)});
        Peer* second = co_await h.accept();
        const proto::Register hello = co_await accept_registration(*second);
        renewed = hello.device_id;
        co_await h.until_logged("info veltor_agent::host: registered; waiting for a viewer");
    });
    ASSERT_EQ(renewed.size(), 9u);
    EXPECT_NE(renewed, kDeviceId);
    EXPECT_TRUE(h.logs.has("warning veltor_agent::host: device id was taken by another device; new device id: " + renewed));
    EXPECT_TRUE(h.logs.host_lines("reconnecting in").empty());
    EXPECT_TRUE(h.logs.host_lines("signaling connection lost").empty());
    EXPECT_EQ(host::current_device_id(), renewed);
    std::ifstream stored(h.state.file("device_id"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stored), {}), renewed);
}

TEST(HostIdTaken, ServerThatKeepsRefusingIsRetriedWithTheBackOff) {
    Harness h;
    std::vector<std::string> ids;
    h.run([&]() -> awaitable<void> {
        for (int i = 0; i < 3; ++i) {
            Peer* peer = co_await h.accept();
            const proto::Register hello = co_await peer->expect<proto::Register>();
            ids.push_back(hello.device_id);
            peer->post(proto::Error{"registered to another device"});
            co_await h.eventually([&] { return h.logs.host_lines("device id was taken").size() == ids.size(); },
                                  "a renewal");
        }
        co_await h.eventually([&] { return h.logs.host_lines("reconnecting in").size() == 2; }, "second wait");
    });
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[0], kDeviceId);
    EXPECT_NE(ids[1], ids[0]);
    EXPECT_NE(ids[2], ids[1]);
    // The first renewal reconnects at once; the next ones wait.
    const std::vector<std::string> expected = {
        "device id was taken by another device; new device id: " + ids[1],
        "device id was taken by another device; new device id: " + ids[2],
        "reconnecting in 10ms",
    };
    std::vector<std::string> seen = h.logs.host_lines("");
    seen.erase(std::remove_if(seen.begin(), seen.end(),
                              [](const std::string& l) { return !l.starts_with("device id") && !l.starts_with("reconnecting"); }),
               seen.end());
    ASSERT_GE(seen.size(), 3u);
    seen.resize(3);
    EXPECT_EQ(seen, expected);
}

TEST(HostIdTaken, PinnedIdWaitsAndKeepsTheId) {
    ScopedEnv pinned("VELTORA_DEVICE_ID", kDeviceId);
    Harness h;
    h.run([&]() -> awaitable<void> {
        for (int i = 0; i < 2; ++i) {
            Peer* peer = co_await h.accept();
            const proto::Register hello = co_await peer->expect<proto::Register>();
            EXPECT_EQ(hello.device_id, kDeviceId);
            peer->post(proto::Error{std::string(kTaken)});
            co_await h.eventually([&] { return h.logs.host_lines("reconnecting in").size() == std::size_t(i) + 1; },
                                  "a reconnect");
        }
        // After the pinned wait the delay is at its limit.
        Peer* peer = co_await h.accept();
        co_await peer->expect<proto::Register>();
        co_await peer->close();
        co_await h.eventually([&] { return h.logs.host_lines("reconnecting in").size() == 3; }, "third reconnect");
    });
    EXPECT_EQ(h.logs.count("error veltor_agent::host: device id 123456789 belongs to another device and "
                           "VELTORA_DEVICE_ID pins it: pick another id"),
              2u);
    const std::vector<std::string> expected = {"reconnecting in 60ms", "reconnecting in 60ms", "reconnecting in 40ms"};
    EXPECT_EQ(h.logs.host_lines("reconnecting in"), expected);
    EXPECT_FALSE(std::filesystem::exists(h.state.file("device_id")));
    EXPECT_EQ(host::current_device_id(), kDeviceId);
}

// =============================================================================
// Admission
// =============================================================================

TEST(HostAdmission, PersonWithThePasswordGetsASession) {
    Harness h;
    h.run([&]() -> awaitable<void> {
        Peer* peer = co_await h.registered();
        co_await admit_person(*peer, "viewer-1", 1);
        EXPECT_TRUE(host::IN_SESSION.load());
        EXPECT_EQ(host::agent_session(), std::nullopt);
    });
    EXPECT_EQ(h.sessions.roles.at(1), veltor_agent::auth::person_role());
    EXPECT_TRUE(h.logs.has("info veltor_agent::host: sending offer"));
    EXPECT_EQ(records(), (std::vector<Record>{{"connected", "viewer-1", ""}}));
    // The abort drops the session without closing it.
    EXPECT_EQ(h.sessions.events, (std::vector<std::string>{"start 1", "release 1"}));
}

TEST(HostAdmission, WrongProofsAreRefusedRechallengedAndLockTheSourceOut) {
    Harness h;
    h.run([&]() -> awaitable<void> {
        Peer* peer = co_await h.registered();
        std::string nonce = co_await knock(*peer, "mallory", "WRONGPASS");
        for (int attempt = 1; attempt <= 6; ++attempt) {
            const proto::Error refused = co_await peer->expect<proto::Error>();
            const proto::AuthRequired again = co_await peer->expect<proto::AuthRequired>();
            EXPECT_NE(again.nonce, nonce);
            nonce = again.nonce;
            if (attempt <= 4) {
                EXPECT_EQ(refused.message, "invalid password");
            } else if (attempt == 5) {
                EXPECT_EQ(refused.message, "too many attempts, try again in 30s");
            } else {
                // Locked: even the right password is refused.
                EXPECT_EQ(refused.message, "too many attempts, try again in 29s");
            }
            const std::string key = attempt < 5 ? "WRONGPASS" : std::string(kPassword);
            peer->post(proto::Auth{proof(key, nonce), "", false});
        }
        co_await peer->expect<proto::Error>();
    });
    // The attempts refused while the lock runs are answered, not recorded.
    std::vector<Record> expected(4, Record{"wrong_password", "mallory", ""});
    expected.emplace_back("locked_out", "mallory", "30s");
    EXPECT_EQ(records(), expected);
    EXPECT_TRUE(h.logs.has("warning veltor_agent::auth: too many failed access attempts from source mallory: locked for 30s"));
    EXPECT_TRUE(h.sessions.events.empty());
}

TEST(HostAdmission, AuthWithoutConnectIsAWrongProofForTheEmptyOrigin) {
    Harness h;
    h.run([&]() -> awaitable<void> {
        Peer* peer = co_await h.registered();
        peer->post(proto::Auth{proof(kPassword, "no challenge"), "", false});
        const proto::Error refused = co_await peer->expect<proto::Error>();
        EXPECT_EQ(refused.message, "invalid password");
        const proto::AuthRequired challenge = co_await peer->expect<proto::AuthRequired>();
        // The new challenge is for the empty origin, and answering it admits.
        peer->post(proto::Auth{proof(kPassword, challenge.nonce), "", false});
        co_await peer->expect<proto::Offer>();
    });
    EXPECT_EQ(records(), (std::vector<Record>{{"wrong_password", "", ""}, {"connected", "", ""}}));
}

struct ApprovalCase {
    const char* name;
    bool required;
    std::optional<Approvals::Mode> approver;  // none: no approver installed
    std::optional<const char* > preset;        // VELTORA_APPROVAL
    enum class Who { Person, Agent, UnattendedAgent } who;
    bool asks;      // AwaitingApproval is sent
    bool admitted;
    const char* verdict_kind;    // the record of the decision, or nullptr
    const char* verdict_detail;
};

void PrintTo(const ApprovalCase& c, std::ostream* out) { *out << c.name; }

class ApprovalTest : public ::testing::TestWithParam<ApprovalCase> {};

TEST_P(ApprovalTest, AdmitsOrRefusesAsThePolicySays) {
    const ApprovalCase& c = GetParam();
    Harness h;
    host::set_require_approval(c.required);
    std::optional<ScopedEnv> preset;
    if (c.preset) preset.emplace("VELTORA_APPROVAL", *c.preset);
    else preset.emplace("VELTORA_APPROVAL", std::nullopt);
    std::optional<Approvals> approvals;
    if (c.approver) {
        approvals.emplace(*c.approver);
        approvals->install();
    }
    const bool agent = c.who != ApprovalCase::Who::Person;
    const agents::AgentCred cred = agent ? make_agent("bot", c.who == ApprovalCase::Who::UnattendedAgent)
                                         : agents::AgentCred{};
    const std::string origin = agent ? "agent-origin" : "viewer-1";

    h.run([&]() -> awaitable<void> {
        Peer* peer = co_await h.registered();
        if (agent) co_await knock(*peer, origin, cred.token, cred.id);
        else co_await knock(*peer, origin, kPassword);
        if (c.asks) co_await peer->expect<proto::AwaitingApproval>();
        if (c.admitted) {
            co_await peer->expect<proto::Offer>();
        } else {
            const proto::Error refused = co_await peer->expect<proto::Error>();
            EXPECT_EQ(refused.message, "connection was not approved on the device");
        }
        // Nothing else came: no new challenge after a refusal.
        peer->post(proto::Connect{kDeviceId, "next"});
        co_await peer->expect<proto::AuthRequired>();
    });

    std::vector<Record> expected;
    if (c.verdict_kind) expected.emplace_back(c.verdict_kind, origin, c.verdict_detail);
    if (c.admitted) expected.emplace_back("connected", origin, agent ? "AI agent bot; scopes: view,input" : "");
    EXPECT_EQ(records(), expected);
    EXPECT_EQ(h.sessions.has("start 1"), c.admitted);
    if (approvals) {
        const std::vector<std::string> labels = approvals->labels();
        if (c.asks) {
            ASSERT_EQ(labels.size(), 1u);
            EXPECT_EQ(labels[0], agent ? "AI agent \u201cbot\u201d (agent-origin)" : origin);
            EXPECT_EQ(approvals->withdrawn(), 1);
        } else {
            EXPECT_TRUE(labels.empty());
        }
    }
}

using Who = ApprovalCase::Who;
using Mode = Approvals::Mode;

INSTANTIATE_TEST_SUITE_P(
    Policy, ApprovalTest,
    ::testing::Values(
        ApprovalCase{"NotRequired", false, Mode::Deny, {}, Who::Person, false, true, nullptr, nullptr},
        ApprovalCase{"PersonAllowed", true, Mode::Allow, {}, Who::Person, true, true, "approved", ""},
        ApprovalCase{"PersonDenied", true, Mode::Deny, {}, Who::Person, true, false, "denied",
                     "declined on the device"},
        ApprovalCase{"PersonNotAnswered", true, Mode::Silent, {}, Who::Person, true, false, "approval_timeout",
                     "nobody answered"},
        ApprovalCase{"NoApproverNoPreset", true, {}, {}, Who::Person, true, false, "denied", "declined on the device"},
        ApprovalCase{"NoApproverPresetAllow", true, {}, "allow", Who::Person, true, true, "approved", ""},
        ApprovalCase{"NoApproverPresetOther", true, {}, "Allow", Who::Person, true, false, "denied",
                     "declined on the device"},
        ApprovalCase{"ApproverOverridesPreset", true, Mode::Deny, "allow", Who::Person, true, false, "denied",
                     "declined on the device"},
        ApprovalCase{"AttendedAgentAllowed", true, Mode::Allow, {}, Who::Agent, true, true, "approved", ""},
        ApprovalCase{"UnattendedAgentNotAsked", true, Mode::Deny, {}, Who::UnattendedAgent, false, true, nullptr,
                     nullptr}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST(HostApproval, ADeniedSourceIsRefusedWithoutAskingUntilTheMemoryExpires) {
    Harness h;
    h.options.timing.denial_memory = 500ms;
    host::set_require_approval(true);
    const Approvals approvals(Mode::Deny);
    approvals.install();
    h.run([&]() -> awaitable<void> {
        Peer* peer = co_await h.registered();
        co_await knock(*peer, "pushy", kPassword);
        co_await peer->expect<proto::AwaitingApproval>();
        co_await peer->expect<proto::Error>();
        // At once: no prompt, no AwaitingApproval.
        co_await knock(*peer, "pushy", kPassword);
        const proto::Error refused = co_await peer->expect<proto::Error>();
        EXPECT_EQ(refused.message, "connection was not approved on the device");
        EXPECT_EQ(approvals.labels().size(), 1u);
        // Another source is asked meanwhile.
        co_await knock(*peer, "other", kPassword);
        co_await peer->expect<proto::AwaitingApproval>();
        co_await peer->expect<proto::Error>();
        // Once the memory has passed, the first source is asked again.
        co_await h.pause(550ms);
        approvals.set_mode(Mode::Allow);
        co_await knock(*peer, "pushy", kPassword);
        co_await peer->expect<proto::AwaitingApproval>();
        co_await peer->expect<proto::Offer>();
    });
    EXPECT_EQ(records(), (std::vector<Record>{{"denied", "pushy", "declined on the device"},
                                              {"denied", "pushy", "ignored: denied a moment ago"},
                                              {"denied", "other", "declined on the device"},
                                              {"approved", "pushy", ""},
                                              {"connected", "pushy", ""}}));
    EXPECT_EQ(approvals.labels(), (std::vector<std::string>{"pushy", "other", "pushy"}));
}

TEST(HostApproval, AnUnansweredPromptIsWithdrawnAndTheNextAttemptAsksAgain) {
    Harness h;
    host::set_require_approval(true);
    const Approvals approvals(Mode::Silent);
    approvals.install();
    Harness::Clock::duration waited{};
    h.run([&]() -> awaitable<void> {
        Peer* peer = co_await h.registered();
        co_await knock(*peer, "viewer-1", kPassword);
        co_await peer->expect<proto::AwaitingApproval>();
        const auto asked = Harness::Clock::now();
        co_await peer->expect<proto::Error>();
        waited = Harness::Clock::now() - asked;
        EXPECT_EQ(approvals.withdrawn(), 1);
        // A late answer, from another thread, changes nothing.
        std::thread([answer = approvals.answer(0)] { answer(true); }).join();
        co_await knock(*peer, "viewer-1", kPassword);
        co_await peer->expect<proto::AwaitingApproval>();
        co_await h.eventually([&] { return approvals.labels().size() == 2; }, "the second prompt");
        std::thread([answer = approvals.answer(1)] { answer(true); }).join();
        co_await peer->expect<proto::Offer>();
    });
    EXPECT_GE(waited, 250ms);
    EXPECT_EQ(records(), (std::vector<Record>{{"approval_timeout", "viewer-1", "nobody answered"},
                                              {"approved", "viewer-1", ""},
                                              {"connected", "viewer-1", ""}}));
}

// The server says "bye" when a requester leaves while the host waits for the
// person at the device: the prompt goes at once, the try is refused, the
// source is not taken as denied, and the next requester is served.
TEST(HostApproval, APromptIsWithdrawnWhenTheRequesterLeaves) {
    Harness h;
    h.options.timing.approval_limit = 1h;  // only the bye can end the first wait
    host::set_require_approval(true);
    const Approvals approvals(Mode::Silent);
    approvals.install();
    h.run([&]() -> awaitable<void> {
        Peer* peer = co_await h.registered();
        co_await knock(*peer, "viewer-1", kPassword);
        co_await peer->expect<proto::AwaitingApproval>();
        co_await h.eventually([&] { return approvals.labels().size() == 1; }, "the prompt");
        peer->post(proto::Bye{});
        const proto::Error refused = co_await peer->expect<proto::Error>();
        EXPECT_EQ(refused.message, "connection was not approved on the device");
        EXPECT_EQ(approvals.withdrawn(), 1);
        // The same source asks again, and is asked about, not refused.
        co_await knock(*peer, "viewer-1", kPassword);
        co_await peer->expect<proto::AwaitingApproval>();
        co_await h.eventually([&] { return approvals.labels().size() == 2; }, "the second prompt");
        std::thread([answer = approvals.answer(1)] { answer(true); }).join();
        co_await peer->expect<proto::Offer>();
        // A bye outside a wait changes nothing.
        peer->post(proto::Bye{});
        peer->post(proto::Connect{kDeviceId, "viewer-2"});
        co_await peer->expect<proto::AuthRequired>();
        EXPECT_TRUE(host::IN_SESSION.load());
    });
    EXPECT_EQ(records(), (std::vector<Record>{{"denied", "viewer-1", "the requester left before an answer"},
                                              {"approved", "viewer-1", ""},
                                              {"connected", "viewer-1", ""}}));
}

// An origin is whatever the signalling server sends. The host names a source
// by its origin cut as a record cuts it, so that the lock-out table, the
// memory of denials and the approval prompt hold a bounded text; two origins
// that differ only in the middle the cut leaves out are one source.
TEST(HostApproval, ALongOriginIsKeptCutLikeItsRecords) {
    Harness h;
    host::set_require_approval(true);
    const Approvals approvals(Mode::Deny);
    approvals.install();
    const std::string head(activity::kRecordChars / 2, 'o');
    const std::string tail(activity::kRecordChars / 2, 'z');
    const std::string first = head + std::string(100'000, 'a') + tail;
    const std::string second = head + "b" + tail;
    const std::string named = activity::cut(first);
    h.run([&]() -> awaitable<void> {
        Peer* peer = co_await h.registered();
        co_await knock(*peer, first, kPassword);
        co_await peer->expect<proto::AwaitingApproval>();
        co_await peer->expect<proto::Error>();
        co_await knock(*peer, second, kPassword);
        const proto::Error refused = co_await peer->expect<proto::Error>();
        EXPECT_EQ(refused.message, "connection was not approved on the device");
        for (int attempt = 1; attempt <= 5; ++attempt) {
            co_await knock(*peer, attempt % 2 ? first : second, "WRONGPASS");
            const proto::Error wrong = co_await peer->expect<proto::Error>();
            co_await peer->expect<proto::AuthRequired>();
            EXPECT_EQ(wrong.message, attempt < 5 ? "invalid password" : "too many attempts, try again in 30s");
        }
    });
    EXPECT_EQ(approvals.labels(), std::vector<std::string>{named});
    std::vector<Record> expected{{"denied", named, "declined on the device"},
                                 {"denied", named, "ignored: denied a moment ago"}};
    expected.insert(expected.end(), 4, Record{"wrong_password", named, ""});
    expected.emplace_back("locked_out", named, "30s");
    EXPECT_EQ(records(), expected);
}

TEST(HostApproval, RequirementFromTheEnvironmentIsTurnedOnButNeverOff) {
    for (const char* value : {"1", "0", "true"}) {
        SCOPED_TRACE(value);
        ScopedEnv required("VELTORA_REQUIRE_APPROVAL", value);
        Harness h;
        h.run([&]() -> awaitable<void> { co_await h.registered(); });
        EXPECT_EQ(host::REQUIRE_APPROVAL.load(), std::string_view(value) == "1");
    }
    {
        ScopedEnv required("VELTORA_REQUIRE_APPROVAL", "0");
        Harness h;
        host::set_require_approval(true);
        h.run([&]() -> awaitable<void> { co_await h.registered(); });
        EXPECT_TRUE(host::REQUIRE_APPROVAL.load());
    }
}

TEST(HostAdmission, AnAgentIsRefusedWhileAPersonIsConnected) {
    Harness h;
    const agents::AgentCred bot = make_agent("bot", true);
    h.run([&]() -> awaitable<void> {
        Peer* peer = co_await h.registered();
        co_await admit_person(*peer, "viewer-1", 1);
        const std::string agent_nonce = co_await knock(*peer, "agent-origin", bot.token, bot.id);
        const proto::Error refused = co_await peer->expect<proto::Error>();
        EXPECT_EQ(refused.message, "device is busy: a person is using it right now");
        // No new challenge follows; the next message answers the next request.
        peer->post(proto::Connect{kDeviceId, "next"});
        co_await peer->expect<proto::AuthRequired>();
        EXPECT_TRUE(host::IN_SESSION.load());
        // The refused agent's proof cannot answer the person's offer.
        peer->post(proto::Answer{"v=0 agent", answer_mac(bot.token, agent_nonce, "v=0 agent")});
        co_await h.until_logged("warning veltor_agent::host: rejected answer: missing or invalid authentication");
    });
    EXPECT_EQ(records(), (std::vector<Record>{{"connected", "viewer-1", ""},
                                              {"agent", "bot", "refused: a person is using this device"}}));
    EXPECT_EQ(h.sessions.events, (std::vector<std::string>{"start 1", "release 1"}));
}

TEST(HostAdmission, NewPeersReplaceAgentsAndAPersonReplacesAnyone) {
    Harness h;
    const agents::AgentCred first = make_agent("first", true);
    const agents::AgentCred second = make_agent("second", true);
    h.run([&]() -> awaitable<void> {
        Peer* peer = co_await h.registered();
        co_await admit_agent(*peer, "a1", first, 1);
        EXPECT_EQ(host::agent_session(), "first");
        co_await admit_agent(*peer, "a2", second, 2, Replacing::Yes);
        EXPECT_EQ(host::agent_session(), "second");
        co_await admit_person(*peer, "viewer-1", 3, Replacing::Yes);
        EXPECT_EQ(host::agent_session(), std::nullopt);
        co_await admit_person(*peer, "viewer-2", 4, Replacing::Yes);
        EXPECT_TRUE(host::IN_SESSION.load());
    });
    EXPECT_EQ(h.sessions.events,
              (std::vector<std::string>{"start 1", "release 1", "close 1", "start 2", "release 2", "close 2",
                                        "start 3", "release 3", "close 3", "start 4", "release 4"}));
    EXPECT_EQ(records(), (std::vector<Record>{{"connected", "a1", "AI agent first; scopes: view,input"},
                                              {"connected", "a2", "AI agent second; scopes: view,input"},
                                              {"connected", "viewer-1", ""},
                                              {"connected", "viewer-2", ""}}));
}

TEST(HostAdmission, AFailedStartLeavesNoSession) {
    Harness h;
    const agents::AgentCred bot = make_agent("bot", true);
    h.run([&]() -> awaitable<void> {
        Peer* peer = co_await h.registered();
        co_await admit_agent(*peer, "a1", bot, 1);
        h.sessions.fail_next_start = veltor::Error("no H.264 encoder").context("could not create the video track");
        co_await knock(*peer, "viewer-1", kPassword);
        EXPECT_EQ((co_await peer->expect<proto::Error>()).message, "another viewer took over this device");
        const proto::Error refused = co_await peer->expect<proto::Error>();
        EXPECT_EQ(refused.message, "could not create the video track");
        EXPECT_FALSE(host::IN_SESSION.load());
        EXPECT_EQ(host::agent_session(), std::nullopt);
        // The counter keeps its increased value.
        co_await admit_person(*peer, "viewer-1", 3);
    });
    EXPECT_TRUE(h.logs.has(
        "error veltor_agent::host: could not start session: could not create the video track: no H.264 encoder"));
    EXPECT_EQ(h.sessions.events, (std::vector<std::string>{"start 1", "release 1", "close 1", "start 2", "start 3",
                                                           "release 3"}));
    EXPECT_EQ(records(), (std::vector<Record>{{"connected", "a1", "AI agent bot; scopes: view,input"},
                                              {"connected", "viewer-1", ""}}));
}

// =============================================================================
// The event loop
// =============================================================================

TEST(HostEventLoop, SessionMessagesReachThePeerOrEndTheSession) {
    Harness h;
    h.run([&]() -> awaitable<void> {
        Peer* peer = co_await h.registered();
        co_await admit_person(*peer, "viewer-1", 1);
        h.sessions.sender->send(Outgoing::ice(1, "{\"candidate\":\"c1\"}"));
        const proto::Ice ice = co_await peer->expect<proto::Ice>();
        EXPECT_EQ(ice.candidate, "{\"candidate\":\"c1\"}");
        // Sessions queue from their own threads.
        std::thread([sender = *h.sessions.sender] { sender.send(Outgoing::ice(1, "c2")); }).join();
        const proto::Ice second = co_await peer->expect<proto::Ice>();
        EXPECT_EQ(second.candidate, "c2");

        h.sessions.sender->send(Outgoing::error(1, "screen capture failed"));
        const proto::Error error = co_await peer->expect<proto::Error>();
        EXPECT_EQ(error.message, "screen capture failed");
        EXPECT_FALSE(host::IN_SESSION.load());

        co_await admit_person(*peer, "viewer-1", 2);
        h.sessions.sender->send(Outgoing::ended(2));
        co_await h.until_logged("info veltor_agent::host: session ended; waiting for a viewer");
        EXPECT_FALSE(host::IN_SESSION.load());
        // The peer was told nothing.
        peer->post(proto::Connect{kDeviceId, "next"});
        co_await peer->expect<proto::AuthRequired>();
    });
    EXPECT_EQ(h.sessions.events,
              (std::vector<std::string>{"start 1", "release 1", "close 1", "start 2", "release 2", "close 2"}));
    EXPECT_EQ(records(), (std::vector<Record>{{"connected", "viewer-1", ""},
                                              {"connected", "viewer-1", ""},
                                              {"ended", "", ""}}));
    EXPECT_EQ(h.logs.count("info veltor_agent::host: sending offer"), 2u);
}

TEST(HostEventLoop, ItemsOfAReplacedSessionAreDropped) {
    Harness h;
    h.run([&]() -> awaitable<void> {
        Peer* peer = co_await h.registered();
        co_await admit_person(*peer, "viewer-1", 1);
        const session::OutgoingSender old_session = *h.sessions.sender;
        co_await admit_person(*peer, "viewer-2", 2, Replacing::Yes);
        for (const Outgoing& stale : {Outgoing::ended(1), Outgoing::error(1, "x"), Outgoing::offer(1, "o"),
                                      Outgoing::ice(1, "i"), Outgoing::ended(3)}) {
            old_session.send(stale);
        }
        h.sessions.sender->send(Outgoing::ice(2, "current"));
        // The queue keeps order: the stale items were taken before this one.
        const proto::Ice current = co_await peer->expect<proto::Ice>();
        EXPECT_EQ(current.candidate, "current");
        EXPECT_TRUE(host::IN_SESSION.load());
    });
    EXPECT_EQ(h.sessions.events,
              (std::vector<std::string>{"start 1", "release 1", "close 1", "start 2", "release 2"}));
}

TEST(HostEventLoop, AnswersNeedTheirMacAndGoToTheCurrentSession) {
    Harness h;
    h.run([&]() -> awaitable<void> {
        Peer* peer = co_await h.registered();
        // Without a session, answers and candidates are ignored silently.
        peer->post(proto::Answer{"v=0 early", "00"});
        peer->post(proto::Ice{"early"});

        std::string nonce = co_await admit_person(*peer, "viewer-1", 1);
        const std::string good = answer_mac(kPassword, nonce, "v=0 answer");
        peer->post(proto::Answer{"v=0 answer", ""});
        peer->post(proto::Answer{"v=0 answer", good});  // the first check consumed the proof
        peer->post(proto::Ice{"late"});
        co_await h.eventually([&] { return h.sessions.has("ice 1 late"); }, "the candidate");

        nonce = co_await admit_person(*peer, "viewer-1", 2, Replacing::Yes);
        const std::string mac = answer_mac(kPassword, nonce, "v=0 answer");
        std::string upper = mac;
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        peer->post(proto::Answer{"v=0 answer", upper});
        peer->post(proto::Ice{std::string(kBrokenCandidate)});
        co_await h.eventually([&] { return h.logs.has("debug veltor_agent::host: bad ice: could not add candidate: no such transport"); },
                              "the bad candidate");

        nonce = co_await admit_person(*peer, "viewer-1", 3, Replacing::Yes);
        const std::string broken_mac = answer_mac(kPassword, nonce, kBrokenSdp);
        peer->post(proto::Answer{std::string(kBrokenSdp), broken_mac});
        co_await h.until_logged(
            "warning veltor_agent::host: bad answer: could not set remote description: malformed sdp");
    });
    EXPECT_EQ(h.logs.count("warning veltor_agent::host: rejected answer: missing or invalid authentication"), 2u);
    EXPECT_EQ(h.logs.count("info veltor_agent::host: answer received"), 2u);
    const std::vector<std::string> expected = {
        "start 1", "ice 1 late", "release 1", "close 1",
        "start 2", "answer 2 v=0 answer", std::string("ice 2 ") + std::string(kBrokenCandidate), "release 2", "close 2",
        "start 3", std::string("answer 3 ") + std::string(kBrokenSdp), "release 3"};
    EXPECT_EQ(h.sessions.events, expected);
}

TEST(HostEventLoop, IgnoresFramesOfNoInterestAndKeepsTheConnection) {
    Harness h;
    h.run([&]() -> awaitable<void> {
        Peer* peer = co_await h.registered();
        peer->post_text("not json");
        peer->post_text("{\"type\":\"hello\"}");
        peer->post_text("{\"type\":\"connect\"}");
        peer->post_text("{\"type\":\"connect\",\"device_id\":\"1\",\"origin\":\"a\",\"origin\":\"b\"}");
        peer->post_text("\x01\x02", /*binary=*/true);
        peer->post(proto::Registered{});
        peer->post(proto::Offer{"v=0"});
        peer->post(proto::Error{"whatever"});
        peer->post(proto::Bye{});
        peer->post(proto::Connect{kDeviceId, "next"});
        co_await peer->expect<proto::AuthRequired>();
        co_await h.until_logged("debug veltor_agent::host: ignoring bye");
    });
    EXPECT_TRUE(h.logs.host_lines("signaling connection lost").empty());
    EXPECT_TRUE(h.logs.host_lines("rejected").empty());
}

TEST(HostEventLoop, NoSourceStarvesTheOthers) {
    Harness h;
    host::set_require_approval(false);
    const Approvals approvals(Mode::Silent);
    approvals.install();
    h.options.timing.approval_limit = 10s;
    h.run([&]() -> awaitable<void> {
        Peer* peer = co_await h.registered();
        co_await admit_person(*peer, "viewer-1", 1);
        host::set_require_approval(true);
        co_await knock(*peer, "viewer-2", kPassword);
        co_await peer->expect<proto::AwaitingApproval>();
        // While the prompt blocks the loop, requests pile up on the socket and
        // the session queues a candidate.
        for (int i = 0; i < 40; ++i) peer->post(proto::Connect{kDeviceId, "crowd"});
        co_await h.eventually([&] { return approvals.labels().size() == 1; }, "the prompt");
        co_await h.pause(50ms);
        h.sessions.sender->send(Outgoing::ice(1, "waiting"));
        std::thread([answer = approvals.answer(0)] { answer(false); }).join();
        co_await peer->expect<proto::Error>();
        int before = 0;
        for (;;) {
            const proto::Signal next = co_await peer->read();
            if (std::holds_alternative<proto::Ice>(next)) break;
            ++before;
        }
        // With the socket always served first the candidate would come last.
        EXPECT_LT(before, 20);
    });
}

TEST(HostEventLoop, ASessionSurvivesAnOutageAndItsEndIsHandledAfterwards) {
    Harness h;
    h.run([&]() -> awaitable<void> {
        Peer* peer = co_await h.registered();
        co_await admit_person(*peer, "viewer-1", 1);
        co_await peer->close();
        co_await h.until_logged("warning veltor_agent::host: signaling connection lost: server closed the connection");
        EXPECT_FALSE(host::REGISTERED.load());
        h.sessions.sender->send(Outgoing::ended(1));
        Peer* again = co_await h.accept();
        co_await accept_registration(*again);
        EXPECT_FALSE(h.sessions.has("close 1")) << "closed before the new registration";
        co_await h.until_logged("info veltor_agent::host: session ended; waiting for a viewer");
        EXPECT_FALSE(host::IN_SESSION.load());
    });
    EXPECT_EQ(h.sessions.events, (std::vector<std::string>{"start 1", "release 1", "close 1"}));
    EXPECT_EQ(records(), (std::vector<Record>{{"connected", "viewer-1", ""}, {"ended", "", ""}}));
}

TEST(HostEventLoop, RevokingAnAgentsCredentialEndsItsSession) {
    Harness h;
    h.options.timing.credential_period = 20ms;
    const agents::AgentCred bot = make_agent("bot", true);
    h.run([&]() -> awaitable<void> {
        Peer* peer = co_await h.registered();
        co_await admit_agent(*peer, "a1", bot, 1);
        co_await h.pause(60ms);
        EXPECT_FALSE(h.sessions.has("close 1")) << "ended while its credential was valid";
        if (!agents::revoke(bot.id).ok()) fail_script("could not revoke");
        co_await h.eventually([&] { return h.sessions.has("close 1"); }, "the session's end");
        EXPECT_FALSE(host::IN_SESSION.load());
        EXPECT_EQ(host::agent_session(), std::nullopt);
        // The agent was told nothing.
        peer->post(proto::Connect{kDeviceId, "next"});
        co_await peer->expect<proto::AuthRequired>();
    });
    EXPECT_EQ(records(), (std::vector<Record>{{"connected", "a1", "AI agent bot; scopes: view,input"},
                                              {"agent", "bot", "session ended: credential revoked or expired"}}));
}

TEST(HostEventLoop, TheCredentialCheckRunsAtOnceAfterARegistration) {
    Harness h;  // credential period: an hour
    const agents::AgentCred bot = make_agent("bot", true);
    h.run([&]() -> awaitable<void> {
        Peer* peer = co_await h.registered();
        co_await admit_agent(*peer, "a1", bot, 1);
        peer->drop();
        co_await h.until_logged("info veltor_agent::host: reconnecting in 10ms");
        if (!agents::revoke(bot.id).ok()) fail_script("could not revoke");
        co_await h.registered();
        co_await h.eventually([&] { return h.sessions.has("close 1"); }, "the session's end");
    });
    EXPECT_EQ(records().back(), (Record{"agent", "bot", "session ended: credential revoked or expired"}));
}

// =============================================================================
// Abort
// =============================================================================

struct AbortPoint {
    const char* name;
    void (*prepare)(Harness& h);
    // Brings the task to the wait to be interrupted; the abort follows.
    awaitable<void> (*reach)(Harness& h);
    bool had_session;
};

void PrintTo(const AbortPoint& c, std::ostream* out) { *out << c.name; }

class AbortTest : public ::testing::TestWithParam<AbortPoint> {};

TEST_P(AbortTest, StopsAtOnceAndDropsTheSessionWithoutClosingIt) {
    Harness h;
    h.options.timing.handshake_limit = 1h;
    h.options.timing.registration_limit = 1h;
    h.options.timing.backoff_first = 1h;
    h.options.timing.approval_limit = 1h;
    const Approvals approvals(Mode::Silent);
    approvals.install();
    GetParam().prepare(h);
    h.run([&]() -> awaitable<void> { co_await GetParam().reach(h); });
    if (GetParam().had_session) {
        EXPECT_EQ(h.sessions.events, (std::vector<std::string>{"start 1", "release 1"}));
    } else {
        for (const std::string& event : h.sessions.events) EXPECT_FALSE(event.starts_with("release")) << event;
    }
    // A prompt still showing is withdrawn.
    EXPECT_EQ(static_cast<std::size_t>(approvals.withdrawn()), approvals.labels().size());
}

INSTANTIATE_TEST_SUITE_P(
    Waits, AbortTest,
    ::testing::Values(
        AbortPoint{"BackOff", [](Harness&) {},
                   [](Harness& h) -> awaitable<void> {
                       Peer* peer = co_await h.accept();
                       co_await peer->close();
                       co_await h.until_logged("info veltor_agent::host: reconnecting in 3600s");
                   },
                   false},
        AbortPoint{"WebSocketHandshake", [](Harness&) {},
                   [](Harness& h) -> awaitable<void> {
                       co_await h.accept_silently();
                       co_await h.pause(30ms);
                   },
                   false},
        AbortPoint{"Registration", [](Harness&) {},
                   [](Harness& h) -> awaitable<void> {
                       Peer* peer = co_await h.accept();
                       co_await peer->expect<proto::Register>();
                   },
                   false},
        AbortPoint{"EventLoopWithASession", [](Harness&) {},
                   [](Harness& h) -> awaitable<void> {
                       Peer* peer = co_await h.registered();
                       co_await admit_person(*peer, "viewer-1", 1);
                   },
                   true},
        AbortPoint{"Approval", [](Harness&) {},
                   [](Harness& h) -> awaitable<void> {
                       Peer* peer = co_await h.registered();
                       co_await admit_person(*peer, "viewer-1", 1);
                       host::set_require_approval(true);
                       co_await knock(*peer, "viewer-2", kPassword);
                       co_await peer->expect<proto::AwaitingApproval>();
                       co_await h.pause(20ms);
                   },
                   true},
        AbortPoint{"SessionStart", [](Harness& h) { h.sessions.start_time = 1h; },
                   [](Harness& h) -> awaitable<void> {
                       Peer* peer = co_await h.registered();
                       co_await knock(*peer, "viewer-1", kPassword);
                       co_await h.eventually([&h] { return h.sessions.has("start 1"); }, "the start");
                   },
                   false}),
    [](const auto& tested) { return std::string(tested.param.name); });


// =============================================================================
// Limits of the signalling path
// =============================================================================

// A message of `size` bytes that the host reads and drops: not JSON.
std::string filler(std::size_t size) { return std::string(size, ' '); }

TEST(HostSignalingLimits, AMessageOverTheLimitEndsTheConnectionWithAPlainReason) {
    Harness h;
    h.run([&]() -> awaitable<void> {
        Peer* peer = co_await h.registered();
        // The largest message is read (and, not being a signal, dropped).
        peer->post_text(filler(host::kMaxSignalMessage));
        peer->post(proto::Connect{kDeviceId, "after-the-largest"});
        co_await peer->expect<proto::AuthRequired>();
        // One byte more ends the connection, and the host says why.
        peer->post_text(filler(host::kMaxSignalMessage + 1));
        co_await peer->until_closed();
        co_await h.until_logged(
            "warning veltor_agent::host: signaling connection lost: the server sent a message larger than 1048576 bytes");
        Peer* again = co_await h.accept();
        co_await accept_registration(*again);
    });
}

// Plays the server's side of a registration on a fake line.
awaitable<void> register_on(Harness& h, const veltor_test::FakeSignaling& server) {
    co_await h.eventually([&] { return !server.lines().empty() && !server.lines().back()->sent.empty(); },
                          "the host's Register");
    auto& line = *server.lines().back();
    const veltor::Result<proto::Signal> hello = proto::read(line.sent.front());
    if (!hello || !std::holds_alternative<proto::Register>(*hello)) fail_script("expected Register: " + line.sent.front());
    line.push(proto::write(proto::Registered{}));
    co_await h.until_logged("info veltor_agent::host: registered; waiting for a viewer");
}

// The last message the host sent on the line, once it has sent `count`.
awaitable<proto::Signal> sent_message(Harness& h, veltor_test::FakeSignaling::Line& line, std::size_t count) {
    co_await h.eventually([&] { return line.sent.size() >= count; }, "a message from the host");
    const veltor::Result<proto::Signal> parsed = proto::read(line.sent.at(count - 1));
    if (!parsed) fail_script("unreadable message from the host: " + line.sent.at(count - 1));
    co_return *parsed;
}

TEST(HostSignalingLimits, FramesWaitingForABusyLoopAreBoundedInBytes) {
    Harness h;
    const veltor_test::FakeSignaling server(h.io.get_executor());
    h.options.connect = server.connector();
    h.options.timing.approval_limit = 10s;
    const Approvals approvals(Mode::Silent);
    approvals.install();
    host::set_require_approval(true);
    constexpr std::size_t kBig = 512 * 1024;
    constexpr std::size_t kSent = 12;  // 6 MiB, more than may wait
    h.run(
        [&]() -> awaitable<void> {
            co_await register_on(h, server);
            auto& line = *server.lines().back();
            line.push(proto::write(proto::Connect{kDeviceId, "viewer"}));
            const proto::Signal challenge = co_await sent_message(h, line, 2);
            const auto* required = std::get_if<proto::AuthRequired>(&challenge);
            if (!required) fail_script("expected AuthRequired: " + proto::write(challenge));
            line.push(proto::write(proto::Auth{proof(kPassword, required->nonce), "", false}));
            const proto::Signal waiting = co_await sent_message(h, line, 3);
            EXPECT_TRUE(std::holds_alternative<proto::AwaitingApproval>(waiting));

            // The loop now waits for the person; the server keeps sending.
            const std::size_t before = line.delivered;
            for (std::size_t i = 0; i < kSent; ++i) line.push(filler(kBig));
            co_await h.eventually([&] { return line.delivered - before >= 8; }, "the reader to fill its room");
            co_await h.pause(30ms);
            // 4 MiB wait, the rest stays with the server until there is room.
            EXPECT_EQ(line.delivered - before, 8U);

            std::thread([answer = approvals.answer(0)] { answer(true); }).join();
            co_await h.eventually([&] { return line.delivered - before == kSent; }, "every frame read in the end");
            EXPECT_TRUE(h.sessions.has("start 1"));
        },
        "ws://fake.invalid/ws");
}

}  // namespace
