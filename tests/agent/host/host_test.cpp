// The host task against scripted signalling servers on 127.0.0.1: each test
// runs the real task and plays the server (and the viewers and agents behind
// it) with a script, then aborts the task.
#include "veltor_agent/host/host.hpp"

#include "host_harness.hpp"

namespace {

using namespace veltor_test::host_harness;
using Mode = Approvals::Mode;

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
