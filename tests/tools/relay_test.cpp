#include "relay/relay.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log_capture.hpp"
#include "relay/connection_limits.hpp"
#include "relay/limits.hpp"
#include "relay/peer.hpp"
#include "test_support.hpp"
#include "tools/relay_client.hpp"
#include "veltor/crypto.hpp"
#include "veltor/log.hpp"
#include "veltor_proto/signal.hpp"

namespace {

using namespace relay_test;
namespace fs = std::filesystem;

constexpr const char* kDevice = "123456789";
constexpr const char* kPageConfig = R"({"signalingUrl":"ws://relay.example/ws"})";
constexpr const char* kIceServers = R"([{"urls":["stun:stun.example.org:3478"]},{"urls":["turn:turn.example.org"],"username":"u","credential":"p"}])";

void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

class RelayTest : public ::testing::Test {
protected:
    RelayTest() {
        write_file(www() / "index.html", "<p>viewer</p>");
        write_file(www() / "app.js", "console.log(1)");
        write_file(www() / "style.css", "p{}");
        write_file(www() / "config.json", kPageConfig);
        write_file(www() / "icon.svg", "<svg/>");
        write_file(www() / "logo.png", "PNG");
        write_file(www() / "favicon.ico", "ICO");
        write_file(www() / "module.mjs", "export {}");
        write_file(www() / "font.woff2", "wOF2");
        write_file(www() / "site.webmanifest", "{\"name\":\"Veltora\"}");
        write_file(www() / "viewer.wasm", "WASM");
        write_file(www() / "about.html", "<p>about</p>");
        write_file(www() / "sub" / "index.html", "<p>sub</p>");
        fs::create_directories(www() / "assets" / "empty");
        write_file(secret(), "TOP SECRET");
        fs::create_symlink(secret(), www() / "leak.txt");
        fs::create_directory_symlink(dir_.path(), www() / "outside");
        relay_ = start_relay({"127.0.0.1:0", kIceServers, www()});
    }

    fs::path www() const { return dir_.path() / "www"; }
    fs::path secret() const { return dir_.path() / "secret.txt"; }

    std::unique_ptr<WsClient> client(const ClientOptions& options = {}) {
        return std::make_unique<WsClient>(io_, relay_->endpoint(), options);
    }

    // The message that ends the registration of `device_id` with `key`.
    Signal register_with(WsClient& host, const std::string& device_id, const crypto::SigningKey& key) {
        host.send(Register{device_id, crypto::hex_encode(key.public_key())});
        const auto challenge = host.expect<RegisterChallenge>();
        host.send(RegisterProof{crypto::hex_encode(key.sign(register_message(device_id, challenge.nonce)))});
        const auto outcome = host.receive();
        if (!outcome) throw std::runtime_error("relay closed during registration");
        return *outcome;
    }

    std::unique_ptr<WsClient> registered_host(const std::string& device_id, const crypto::SigningKey& key) {
        auto host = client();
        const Signal outcome = register_with(*host, device_id, key);
        if (!std::holds_alternative<Registered>(outcome)) throw std::runtime_error("not registered: " + write(outcome));
        return host;
    }

    http::response<http::string_body> get(const std::string& target, http::verb verb = http::verb::get) {
        return run(io_, http_request(relay_->endpoint(), verb, target));
    }

    asio::io_context io_;  // first, so that it outlives every client
    veltor_test::TempDir dir_;
    std::unique_ptr<Relay> relay_;
    const crypto::SigningKey key_ = key_of(1);
};

TEST_F(RelayTest, RegistrationWithTheDeviceKeySucceeds) {
    auto host = client();
    host->send(Register{kDevice, crypto::hex_encode(key_.public_key())});
    const auto challenge = host->expect<RegisterChallenge>();
    EXPECT_EQ(challenge.nonce.size(), 32u);
    EXPECT_TRUE(crypto::hex_decode(challenge.nonce).has_value());
    host->send(RegisterProof{crypto::hex_encode(key_.sign(register_message(kDevice, challenge.nonce)))});
    host->expect<Registered>();

    auto other = client();
    const auto second = [&] {
        other->send(Register{"987654321", crypto::hex_encode(key_.public_key())});
        return other->expect<RegisterChallenge>();
    }();
    EXPECT_NE(second.nonce, challenge.nonce);
}

struct ProofCase {
    std::string name;
    std::function<std::string(const crypto::SigningKey& key, const std::string& nonce)> signature;
};

class RegistrationProof : public RelayTest, public ::testing::WithParamInterface<ProofCase> {};

TEST_P(RegistrationProof, IsRefusedAndTheConnectionClosed) {
    auto host = client();
    host->send(Register{kDevice, crypto::hex_encode(key_.public_key())});
    const auto challenge = host->expect<RegisterChallenge>();
    host->send(RegisterProof{GetParam().signature(key_, challenge.nonce)});
    EXPECT_EQ(host->expect<Error>().message, "registration proof is invalid");
    host->expect_closed();

    // The refused attempt bound nothing: another key may still take the identifier.
    auto other = client();
    EXPECT_TRUE(std::holds_alternative<Registered>(register_with(*other, kDevice, key_of(2))));
}

INSTANTIATE_TEST_SUITE_P(
    Relay, RegistrationProof,
    ::testing::Values(
        ProofCase{"SignedByAnotherKey",
                  [](const crypto::SigningKey&, const std::string& nonce) {
                      return crypto::hex_encode(key_of(9).sign(register_message(kDevice, nonce)));
                  }},
        ProofCase{"OverAnotherNonce",
                  [](const crypto::SigningKey& key, const std::string&) {
                      return crypto::hex_encode(key.sign(register_message(kDevice, "00112233")));
                  }},
        ProofCase{"OverAnotherDeviceId",
                  [](const crypto::SigningKey& key, const std::string& nonce) {
                      return crypto::hex_encode(key.sign(register_message("987654321", nonce)));
                  }},
        ProofCase{"Truncated",
                  [](const crypto::SigningKey& key, const std::string& nonce) {
                      return crypto::hex_encode(key.sign(register_message(kDevice, nonce))).substr(0, 126);
                  }},
        ProofCase{"NotHex", [](const crypto::SigningKey&, const std::string&) { return std::string(128, 'z'); }},
        ProofCase{"Empty", [](const crypto::SigningKey&, const std::string&) { return std::string(); }}),
    [](const auto& test) { return test.param.name; });

TEST_F(RelayTest, MalformedRegisterIsRefused) {
    const std::string key = crypto::hex_encode(key_.public_key());
    const struct {
        Register message;
        std::string error;
    } cases[] = {
        {{kDevice, key.substr(0, 62)}, "public key must be 64 hexadecimal digits"},
        {{kDevice, key + "00"}, "public key must be 64 hexadecimal digits"},
        {{kDevice, std::string(64, 'g')}, "public key must be 64 hexadecimal digits"},
        {{kDevice, ""}, "public key must be 64 hexadecimal digits"},
        {{"", key}, "device id is empty"},
        {{std::string(65, '1'), key}, "device id is longer than 64 characters"},
        {{std::string(60'000, '1'), key}, "device id is longer than 64 characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(write(c.message).substr(0, 100));
        auto host = client();
        host->send(c.message);
        EXPECT_EQ(host->expect<Error>().message, c.error);
        host->expect_closed();
    }
    auto longest = client();
    EXPECT_EQ(register_with(*longest, std::string(64, '1'), key_), Signal{Registered{}});
}

TEST_F(RelayTest, IdentifierStaysWithTheFirstKeyThatProvedIt) {
    auto first = registered_host(kDevice, key_);

    auto intruder = client();
    const Signal refused = register_with(*intruder, kDevice, key_of(2));
    ASSERT_TRUE(std::holds_alternative<Error>(refused)) << write(refused);
    EXPECT_EQ(std::get<Error>(refused).message, "device id is registered to another device");
    intruder->expect_closed();

    // Also while its device is offline.
    first->close();
    auto later = client();
    EXPECT_EQ(register_with(*later, kDevice, key_of(2)), Signal{Error{"device id is registered to another device"}});

    auto back = client();
    EXPECT_EQ(register_with(*back, kDevice, key_), Signal{Registered{}});
}

TEST_F(RelayTest, SameKeyRegisteringAgainReplacesTheOldConnection) {
    auto old_host = registered_host(kDevice, key_);
    auto viewer = client();
    viewer->send(Connect{kDevice, ""});
    const auto connect = old_host->expect<Connect>();

    auto new_host = registered_host(kDevice, key_);
    old_host->expect<Error>();
    old_host->expect_closed();

    // The viewer was not told that the device went offline; it now talks to
    // the new connection, which is asked for the challenge that the old one
    // never sent.
    EXPECT_EQ(new_host->expect<Connect>(), connect);
    new_host->send(AuthRequired{"n"});
    viewer->expect<AuthRequired>();
    viewer->send(Auth{"proof", "", false});
    EXPECT_EQ(new_host->expect<Auth>(), (Auth{"proof", "", false}));
    new_host->send(AwaitingApproval{});
    viewer->expect<AwaitingApproval>();
    new_host->send(Offer{"v=0"});
    viewer->expect<Offer>();
    viewer->send(Connect{kDevice, ""});
    EXPECT_EQ(new_host->expect<Connect>(), connect);
}

TEST_F(RelayTest, ConnectReachesTheHostWithTheSourceAddressAsOrigin) {
    auto host = registered_host(kDevice, key_);

    // One text per address, whatever the connection and whatever the client claims.
    const struct {
        std::string source;
        std::string claimed;
    } cases[] = {
        {"127.0.0.1", "forged-origin"},
        {"127.0.0.1", ""},
        {"127.0.0.1", "127.0.0.2"},
        {"127.0.0.2", "127.0.0.1"},
        {"127.0.0.2", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source + " claiming " + c.claimed);
        auto viewer = client({c.source});
        viewer->send(Connect{kDevice, c.claimed});
        EXPECT_EQ(host->expect<Connect>(), (Connect{kDevice, c.source}));
        host->send(AuthRequired{"n1"});
        viewer->expect<AuthRequired>();
        // Also on a second connect over the same connection.
        viewer->send(Connect{kDevice, "another-forgery"});
        EXPECT_EQ(host->expect<Connect>().origin, c.source);
        host->send(AuthRequired{"n2"});
        viewer->expect<AuthRequired>();
    }
}

TEST_F(RelayTest, RelaysEveryMessageBetweenHostAndClient) {
    auto host = registered_host(kDevice, key_);
    auto viewer = client();
    viewer->send(Connect{kDevice, ""});
    host->expect<Connect>();

    const std::string candidate =
        R"({"candidate":"candidate:1 1 UDP 2122 192.0.2.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"u"})";
    const struct {
        bool from_host;
        Signal signal;
    } exchange[] = {
        {true, AuthRequired{"0123456789abcdef0123456789abcdef"}},
        {false, Auth{"ab12", "cred-1", true}},
        // While the host judges a proof, the prover's bye tells it the
        // prover has gone.
        {false, Bye{}},
        {true, Error{"wrong password"}},
        {true, AwaitingApproval{}},
        {true, Offer{"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"}},
        {false, Answer{"v=0\r\n", "cafe"}},
        {true, Ice{candidate}},
        {false, Ice{candidate}},
    };
    for (const auto& step : exchange) {
        SCOPED_TRACE(write(step.signal));
        WsClient& sender = step.from_host ? *host : *viewer;
        WsClient& receiver = step.from_host ? *viewer : *host;
        // A frame that is no signalling message is dropped without harm.
        sender.send_text("not json");
        sender.send(step.signal);
        EXPECT_EQ(receiver.receive(), std::optional<Signal>(step.signal));
    }
}

// The host keeps one challenge for every client and its messages name none:
// a connect that reached it while another client held its challenge would
// replace that challenge, and the host's reply could not be told apart.
TEST_F(RelayTest, ClientsTakeTurnsAtTheHostsChallenge) {
    auto host = registered_host(kDevice, key_);
    auto first = client();
    first->send(Connect{kDevice, ""});
    const auto first_origin = host->expect<Connect>().origin;
    host->send(AuthRequired{"for-first"});
    EXPECT_EQ(first->expect<AuthRequired>().nonce, "for-first");

    // The second waits until the host has judged the first's proof.
    auto second = client({"127.0.0.2"});
    second->send(Connect{kDevice, ""});
    first->send(Auth{"first-proof", "", false});
    EXPECT_EQ(host->expect<Auth>().proof, "first-proof");
    host->send(Error{"invalid password"});
    host->send(AuthRequired{"again-for-first"});
    EXPECT_EQ(first->expect<Error>().message, "invalid password");
    EXPECT_EQ(first->expect<AuthRequired>().nonce, "again-for-first");
    EXPECT_EQ(host->expect<Connect>().origin, "127.0.0.2");
    host->send(AuthRequired{"for-second"});
    EXPECT_EQ(second->expect<AuthRequired>().nonce, "for-second");

    // The first answers a challenge that the second's replaced: it is not
    // passed on, and the first is challenged afresh once the second is judged.
    first->send(Auth{"stale-proof", "", false});
    second->send(Auth{"second-proof", "", false});
    EXPECT_EQ(host->expect<Auth>().proof, "second-proof");
    host->send(Offer{"v=0 second"});
    EXPECT_EQ(second->expect<Offer>().sdp, "v=0 second");
    EXPECT_EQ(host->expect<Connect>().origin, first_origin);
    host->send(AuthRequired{"fresh-for-first"});
    EXPECT_EQ(first->expect<AuthRequired>().nonce, "fresh-for-first");

    // A client that leaves is not announced to the host; a new connection
    // from the same address is the same source to it.
    first->close();
    auto third = client();
    third->send(Connect{kDevice, ""});
    EXPECT_EQ(host->expect<Connect>().origin, first_origin);

    // When the host leaves, its clients are told.
    host->close();
    for (WsClient* viewer : {second.get(), third.get()}) {
        EXPECT_EQ(viewer->expect<Error>().message, "device went offline");
        viewer->expect_closed();
    }
}

// A client that holds its challenge without answering keeps the others
// waiting only for a while.
TEST_F(RelayTest, AClientThatDoesNotAnswerItsChallengeLosesItsTurn) {
    auto host = registered_host(kDevice, key_);
    auto idle = client();
    idle->send(Connect{kDevice, ""});
    host->expect<Connect>();
    host->send(AuthRequired{"for-idle"});
    idle->expect<AuthRequired>();

    auto viewer = client({"127.0.0.2"});
    viewer->send(Connect{kDevice, ""});
    EXPECT_EQ(host->expect<Connect>().origin, "127.0.0.2");
    host->send(AuthRequired{"for-viewer"});
    EXPECT_EQ(viewer->expect<AuthRequired>().nonce, "for-viewer");
    viewer->send(Auth{"viewer-proof", "", false});
    EXPECT_EQ(host->expect<Auth>().proof, "viewer-proof");
}

// A client that knows only the device id connects while a viewer that has
// proved the password waits for the person at the device to approve it.
TEST_F(RelayTest, ASessionStaysWithTheClientThatProvedThePassword) {
    auto host = registered_host(kDevice, key_);
    auto viewer = client();
    viewer->send(Connect{kDevice, ""});
    host->expect<Connect>();
    host->send(AuthRequired{"for-viewer"});
    viewer->expect<AuthRequired>();
    viewer->send(Auth{"viewer-proof", "", false});
    host->expect<Auth>();
    host->send(AwaitingApproval{});
    viewer->expect<AwaitingApproval>();

    auto intruder = client({"127.0.0.2"});
    intruder->send(Connect{kDevice, ""});

    // Approved: the offer and the candidates go to the viewer only, and the
    // intruder's connect goes to the host once the offer has gone.
    const Ice candidate{R"({"candidate":"candidate:1 1 UDP 2122 10.0.0.7 5000 typ host","sdpMid":"0"})"};
    host->send(Offer{"v=0 viewer"});
    host->send(candidate);
    EXPECT_EQ(viewer->expect<Offer>().sdp, "v=0 viewer");
    EXPECT_EQ(viewer->expect<Ice>(), candidate);
    EXPECT_EQ(host->expect<Connect>().origin, "127.0.0.2");

    // The intruder is challenged like anyone, but cannot speak for the session.
    host->send(AuthRequired{"for-intruder"});
    EXPECT_EQ(intruder->expect<AuthRequired>().nonce, "for-intruder");
    intruder->send(Answer{"v=0 intruder", "mac"});
    intruder->send(Ice{"intruder-candidate"});
    intruder->send(Auth{"intruder-proof", "", false});
    EXPECT_EQ(host->expect<Auth>().proof, "intruder-proof");
    viewer->send(Answer{"v=0 answer", "viewer-mac"});
    EXPECT_EQ(host->expect<Answer>().sdp, "v=0 answer");

    host->send(Error{"invalid password"});
    host->send(candidate);
    host->send(AuthRequired{"again-for-intruder"});
    EXPECT_EQ(viewer->expect<Ice>(), candidate);
    EXPECT_EQ(intruder->expect<Error>().message, "invalid password");
    EXPECT_EQ(intruder->expect<AuthRequired>().nonce, "again-for-intruder");
}

// While the host judges one client's proof, another client's connect waits:
// the host would read it before it sends its verdict, and its offer could be
// taken for the other client's. The session's own peer still reaches it.
TEST_F(RelayTest, AConnectWaitsWhileTheHostJudgesAProof) {
    auto host = registered_host(kDevice, key_);
    auto peer = client();
    peer->send(Connect{kDevice, ""});
    host->expect<Connect>();
    host->send(AuthRequired{"for-peer"});
    peer->expect<AuthRequired>();
    peer->send(Auth{"peer-proof", "", false});
    host->expect<Auth>();
    host->send(Offer{"v=0 peer"});
    peer->expect<Offer>();

    auto prover = client({"127.0.0.2"});
    prover->send(Connect{kDevice, ""});
    EXPECT_EQ(host->expect<Connect>().origin, "127.0.0.2");
    host->send(AuthRequired{"for-prover"});
    prover->expect<AuthRequired>();
    prover->send(Auth{"prover-proof", "", false});
    EXPECT_EQ(host->expect<Auth>().proof, "prover-proof");

    auto later = client({"127.0.0.3"});
    later->send(Connect{kDevice, ""});
    peer->send(Ice{"from-peer"});
    EXPECT_EQ(host->expect<Ice>().candidate, "from-peer");
    host->send(Error{"connection was not approved on the device"});
    EXPECT_EQ(prover->expect<Error>().message, "connection was not approved on the device");
    EXPECT_EQ(host->expect<Connect>().origin, "127.0.0.3");
}

TEST_F(RelayTest, ConnectToAnOfflineDeviceIsRefused) {
    auto unknown = client();
    unknown->send(Connect{"999999999", ""});
    EXPECT_EQ(unknown->expect<Error>().message, "device is offline");
    unknown->expect_closed();

    registered_host(kDevice, key_)->close();
    auto late = client();
    late->send(Connect{kDevice, ""});
    EXPECT_EQ(late->expect<Error>().message, "device is offline");
    late->expect_closed();

    auto rambling = client();
    rambling->send(Connect{std::string(65, '1'), ""});
    EXPECT_EQ(rambling->expect<Error>().message, "device id is longer than 64 characters");
    rambling->expect_closed();
}

TEST_F(RelayTest, FirstMessageMustRegisterOrConnect) {
    for (const Signal& first : {Signal{Auth{"ab", "", false}}, Signal{RegisterProof{"00"}}, Signal{Offer{"v=0"}}}) {
        SCOPED_TRACE(write(first));
        auto stranger = client();
        stranger->send(first);
        EXPECT_EQ(stranger->expect<Error>().message, "send register or connect first");
        stranger->expect_closed();
    }
}

TEST_F(RelayTest, OversizedMessageClosesTheConnection) {
    auto host = registered_host(kDevice, key_);
    auto viewer = client();
    viewer->send(Connect{kDevice, ""});
    host->expect<Connect>();

    // The relay may close before it has read the whole message.
    try {
        viewer->send(Offer{std::string(1 << 20, 'x')});
        viewer->expect_closed();
    } catch (const boost::system::system_error&) {
    }
    // Only the oversized client is gone.
    auto next = client();
    next->send(Connect{kDevice, ""});
    host->expect<Connect>();
}

TEST_F(RelayTest, IceEndpointAnswersTheConfiguredList) {
    const auto response = get("/ice");
    EXPECT_EQ(response.result(), http::status::ok);
    EXPECT_EQ(response[http::field::content_type], "application/json");
    EXPECT_EQ(nlohmann::json::parse(response.body()),
              (nlohmann::json{{"iceServers", nlohmann::json::parse(kIceServers)}}));

    EXPECT_EQ(get("/ice", http::verb::post).result(), http::status::method_not_allowed);
}

TEST_F(RelayTest, IceEndpointDefaultsToAnEmptyList) {
    const auto relay = start_relay({"127.0.0.1:0", "[]", std::nullopt});
    const auto response = run(io_, http_request(relay->endpoint(), http::verb::get, "/ice"));
    EXPECT_EQ(response.body(), R"({"iceServers":[]})");
    // Without a directory no file is served.
    EXPECT_EQ(run(io_, http_request(relay->endpoint(), http::verb::get, "/")).result(), http::status::not_found);
}

TEST_F(RelayTest, ServesTheFilesOfItsDirectory) {
    const std::string html = "text/html; charset=utf-8";
    const std::string js = "text/javascript; charset=utf-8";
    const std::string page = "<p>viewer</p>";
    const struct {
        std::string target;
        std::string type;
        std::string body;
    } cases[] = {
        {"/", html, page},
        {"/index.html", html, page},
        {"/app.js", js, "console.log(1)"},
        {"/app.js?v=2", js, "console.log(1)"},
        {"/%61pp.js", js, "console.log(1)"},
        {"/module.mjs", js, "export {}"},
        {"/style.css", "text/css; charset=utf-8", "p{}"},
        {"/config.json", "application/json", kPageConfig},
        {"/icon.svg", "image/svg+xml", "<svg/>"},
        {"/logo.png", "image/png", "PNG"},
        {"/favicon.ico", "image/x-icon", "ICO"},
        {"/font.woff2", "font/woff2", "wOF2"},
        {"/site.webmanifest", "application/manifest+json", "{\"name\":\"Veltora\"}"},
        {"/viewer.wasm", "application/wasm", "WASM"},
        // A name without its ".html", and a folder, find their page.
        {"/about", html, "<p>about</p>"},
        {"/about/", html, "<p>about</p>"},
        {"/sub", html, "<p>sub</p>"},
        {"/sub/", html, "<p>sub</p>"},
        {"//sub//index.html", html, "<p>sub</p>"},
        // Whatever names no file is the single-page viewer's own route.
        {"/session/123456789", html, page},
        {"/session/123456789/", html, page},
        {"/sub/deeper/route", html, page},
        {"/assets/empty", html, page},
        {"/missing.js", html, page},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto response = get(c.target);
        EXPECT_EQ(response.result(), http::status::ok);
        EXPECT_EQ(response[http::field::content_type], c.type);
        EXPECT_EQ(response.body(), c.body);
    }
}

TEST_F(RelayTest, ADirectoryWithoutAPageAnswersNotFound) {
    veltor_test::TempDir bare;
    write_file(bare.path() / "app.js", "console.log(2)");
    const auto relay = start_relay({"127.0.0.1:0", "[]", bare.path()});
    for (const std::string target : {"/", "/session/123456789", "/missing.js"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(run(io_, http_request(relay->endpoint(), http::verb::get, target)).result(), http::status::not_found);
    }
    EXPECT_EQ(run(io_, http_request(relay->endpoint(), http::verb::get, "/app.js")).body(), "console.log(2)");
}

TEST_F(RelayTest, NoRequestReachesOutsideItsDirectory) {
    const std::string absolute = secret().string();
    std::string encoded_absolute;
    for (const char c : absolute) encoded_absolute += c == '/' ? std::string("%2F") : std::string(1, c);
    // Refused outright: they name something outside.
    const std::vector<std::string> refused = {
        "/../secret.txt",
        "/sub/../../secret.txt",
        "/%2e%2e/secret.txt",
        "/%2E%2E%2Fsecret.txt",
        "/..%2fsecret.txt",
        "/sub/%2e%2e/%2e%2e/secret.txt",
        "/leak.txt",
        "/outside/secret.txt",
        "http://127.0.0.1/../secret.txt",
        "/secret.txt%00.html",
        "/%zz",
    };
    for (const auto& target : refused) {
        SCOPED_TRACE(target);
        const auto response = get(target);
        EXPECT_EQ(response.result(), http::status::not_found);
        EXPECT_EQ(response.body().find("SECRET"), std::string::npos);
    }
    // Read below the directory, where they name nothing, or the page itself: the page.
    const std::vector<std::string> below = {absolute, "/" + absolute, "/" + encoded_absolute, "/outside/nothing-here",
                                            "/outside/www/index.html"};
    for (const auto& target : below) {
        SCOPED_TRACE(target);
        const auto response = get(target);
        EXPECT_EQ(response.body(), "<p>viewer</p>");
    }
}

TEST_F(RelayTest, LogsRegistrationsConnectionsAndRefusals) {
    const veltor_test::LogCapture lines;
    {
        auto host = registered_host(kDevice, key_);
        auto viewer = client();
        viewer->send(Connect{kDevice, ""});
        host->expect<Connect>();
        auto intruder = client();
        register_with(*intruder, kDevice, key_of(2));
        auto lost = client();
        lost->send(Connect{"999999999", ""});
        lost->expect<Error>();
    }
    relay_.reset();  // joins the relay's thread, so every line is written

    const std::string log = lines.text();
    for (const std::string expected : {
             "info veltor_relay: device 123456789 registered from 127.0.0.1:",
             "info veltor_relay: client 127.0.0.1:",
             "warning veltor_relay: refused registration of device 123456789 from 127.0.0.1:",
             ": device id is registered to another device",
             "warning veltor_relay: refused connection from 127.0.0.1:",
         }) {
        EXPECT_NE(log.find(expected), std::string::npos) << expected << "\nin:\n" << log;
    }
}

TEST_F(RelayTest, PeerTextCannotForgeLogLines) {
    const veltor_test::LogCapture lines;
    const std::string forged = "info veltor_relay: device 555555555 registered from 10.0.0.1:1";
    {
        auto viewer = client();
        viewer->send(Connect{"999\n" + forged + std::string("\0\r", 2), ""});
        viewer->expect<Error>();
        auto host = client();
        host->send(Register{"1\n" + forged, "not a key"});
        host->expect<Error>();
        auto stranger = client();
        stranger->send_text("{\"type\":\"x\n" + forged + "\"}");
        stranger->send_text(std::string(60'000, '['));
        stranger->send(Bye{});
        stranger->expect<Error>();
    }
    EXPECT_EQ(get("/../" + std::string(5000, 'a')).result(), http::status::not_found);
    relay_.reset();

    const std::string log = lines.text();
    EXPECT_EQ(log.find('\0'), std::string::npos);
    EXPECT_EQ(log.find('\r'), std::string::npos);
    for (const auto& line : lines.lines()) {
        EXPECT_NE(line.rfind("info veltor_relay: device 555555555", 0), 0u) << line;
        EXPECT_LE(line.size(), 1000u) << line.substr(0, 1000);
    }
    EXPECT_NE(log.find("refused connection from 127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find("to device 999\\ninfo veltor_relay: device 555555555"), std::string::npos) << log;
}

// Relays of their own with lowered limits.
class RelayLimitsTest : public RelayTest {
protected:
    std::unique_ptr<Relay> limited(const veltor_relay::Limits& limits) {
        Config config{"127.0.0.1:0", "[]", std::nullopt};
        config.limits = limits;
        return start_relay(config);
    }

    // What the relay answered `device_id` registering with `key` over a
    // connection from `source`, which stays open.
    std::pair<std::unique_ptr<WsClient>, Signal> registers(const Relay& relay, const std::string& device_id,
                                                           std::uint8_t key, const std::string& source = "127.0.0.1") {
        auto host = std::make_unique<WsClient>(io_, relay.endpoint(), ClientOptions{source});
        const Signal outcome = register_with(*host, device_id, key_of(key));
        return {std::move(host), outcome};
    }

    // Takes `viewer` through the password to the host's offer.
    static void start_session(WsClient& host, WsClient& viewer, const std::string& device_id) {
        viewer.send(Connect{device_id, ""});
        host.expect<Connect>();
        host.send(AuthRequired{"n"});
        viewer.expect<AuthRequired>();
        viewer.send(Auth{"proof", "", false});
        host.expect<Auth>();
        host.send(Offer{"v=0"});
        viewer.expect<Offer>();
    }

    // Connections are counted until the relay has seen them end, which it
    // does a moment after the client's side has closed.
    bool admitted_soon(const Relay& relay, const ClientOptions& options) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (admitted(io_, relay.endpoint(), options)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

TEST_F(RelayLimitsTest, ConnectionsArePerAddressAndInAllCapped) {
    veltor_relay::Limits limits;
    limits.connections_per_source = 3;
    limits.connections = 5;
    const auto relay = limited(limits);

    std::vector<std::unique_ptr<WsClient>> open;
    for (int i = 0; i < 3; ++i) open.push_back(std::make_unique<WsClient>(io_, relay->endpoint()));
    EXPECT_FALSE(admitted(io_, relay->endpoint(), {"127.0.0.1"}));
    // Plain HTTP counts too: it holds a descriptor as long.
    EXPECT_THROW(run(io_, http_request(relay->endpoint(), http::verb::get, "/ice")), boost::system::system_error);

    for (int i = 0; i < 2; ++i) {
        open.push_back(std::make_unique<WsClient>(io_, relay->endpoint(), ClientOptions{"127.0.0.2"}));
    }
    EXPECT_FALSE(admitted(io_, relay->endpoint(), {"127.0.0.3"}));

    // A connection that ends gives its place back.
    open.front()->close();
    EXPECT_TRUE(admitted_soon(*relay, {"127.0.0.3"}));
}

TEST_F(RelayLimitsTest, AClientThatDoesNotReadIsDropped) {
    veltor_relay::Limits limits;
    limits.outbox_bytes = 256 * 1024;
    const auto relay = limited(limits);
    auto host = std::make_unique<WsClient>(io_, relay->endpoint());
    ASSERT_EQ(register_with(*host, kDevice, key_), Signal{Registered{}});
    auto viewer = std::make_unique<WsClient>(io_, relay->endpoint(), ClientOptions{"127.0.0.1", 4096});
    viewer->send(Connect{kDevice, ""});
    host->expect<Connect>();
    host->send(AuthRequired{"n"});
    viewer->expect<AuthRequired>();
    viewer->send(Auth{"proof", "", false});
    host->expect<Auth>();
    host->send(Offer{"v=0"});
    viewer->expect<Offer>();

    // Far more than the socket buffers on both sides and the outbox hold.
    constexpr int kSent = 170;
    for (int i = 0; i < kSent; ++i) host->send(Ice{std::string(60 * 1024, 'c')});
    EXPECT_LT(viewer->read_until_closed(), static_cast<std::size_t>(kSent));

    // The host is still there for the next viewer.
    auto next = std::make_unique<WsClient>(io_, relay->endpoint());
    next->send(Connect{kDevice, ""});
    host->expect<Connect>();
}

TEST_F(RelayLimitsTest, AClientThatFloodsAHostThatIsNotReadingIsDroppedInsteadOfTheHost) {
    veltor_relay::Limits limits;
    limits.outbox_bytes = 256 * 1024;
    const auto relay = limited(limits);
    auto host = std::make_unique<WsClient>(io_, relay->endpoint(), ClientOptions{"127.0.0.1", 4096});
    ASSERT_EQ(register_with(*host, kDevice, key_), Signal{Registered{}});
    auto viewer = std::make_unique<WsClient>(io_, relay->endpoint(), ClientOptions{"127.0.0.2"});
    viewer->send(Connect{kDevice, ""});
    EXPECT_EQ(host->expect<Connect>().origin, "127.0.0.2");
    host->send(AuthRequired{"n"});
    viewer->expect<AuthRequired>();
    viewer->send(Auth{"proof", "", false});
    host->expect<Auth>();
    host->send(Offer{"v=0"});
    viewer->expect<Offer>();

    // From here on the host reads nothing, as while it waits for an approval.
    constexpr int kSent = 170;
    bool dropped_while_sending = false;
    try {
        for (int i = 0; i < kSent; ++i) viewer->send(Ice{std::string(60 * 1024, 'c')});
    } catch (const boost::system::system_error&) {
        dropped_while_sending = true;
    }
    if (!dropped_while_sending) viewer->expect_closed();

    auto next = std::make_unique<WsClient>(io_, relay->endpoint(), ClientOptions{"127.0.0.3"});
    next->send(Connect{kDevice, ""});
    std::size_t candidates = 0;
    for (;;) {
        const auto signal = host->receive();
        ASSERT_TRUE(signal.has_value()) << "the host was dropped";
        if (std::holds_alternative<Connect>(*signal)) {
            EXPECT_EQ(std::get<Connect>(*signal).origin, "127.0.0.3");
            break;
        }
        ASSERT_TRUE(std::holds_alternative<Ice>(*signal)) << write(*signal).substr(0, 100);
        ++candidates;
    }
    EXPECT_LT(candidates, static_cast<std::size_t>(kSent));
}

// Nobody can crowd a device out of its identifier: a full table refuses
// new identifiers instead of forgetting bound ones.
TEST_F(RelayLimitsTest, AFullTableRefusesNewIdentifiersAndKeepsEveryBinding) {
    veltor_relay::Limits limits;
    limits.devices = 2;
    const auto relay = limited(limits);
    const auto registers = [&](const std::string& device_id, std::uint8_t key) {
        auto host = std::make_unique<WsClient>(io_, relay->endpoint());
        const Signal outcome = register_with(*host, device_id, key_of(key));
        return std::pair{std::move(host), outcome};
    };

    registers("111111111", 1).first->close();
    auto [online, registered] = registers("222222222", 2);
    EXPECT_EQ(registered, Signal{Registered{}});

    EXPECT_EQ(registers("333333333", 3).second, Signal{Error{"too many devices are registered with this relay"}});
    for (const char* bound : {"111111111", "222222222"}) {
        SCOPED_TRACE(bound);
        EXPECT_EQ(registers(bound, 9).second, Signal{Error{"device id is registered to another device"}});
    }
    // A device coming back with its key needs no new room.
    EXPECT_EQ(registers("111111111", 1).second, Signal{Registered{}});
}

TEST_F(RelayLimitsTest, AnIdentifierIsFreeOnceItsOfflineBindingHasRunOut) {
    veltor_relay::Limits limits;
    limits.offline_binding = 0ms;
    const auto relay = limited(limits);
    auto first = std::make_unique<WsClient>(io_, relay->endpoint());
    ASSERT_EQ(register_with(*first, kDevice, key_of(1)), Signal{Registered{}});

    // While it is online the identifier stays with its key.
    auto intruder = std::make_unique<WsClient>(io_, relay->endpoint());
    EXPECT_EQ(register_with(*intruder, kDevice, key_of(2)), Signal{Error{"device id is registered to another device"}});

    first->close();
    auto renewed = std::make_unique<WsClient>(io_, relay->endpoint());
    EXPECT_EQ(register_with(*renewed, kDevice, key_of(2)), Signal{Registered{}});
}

// The attack this guards against: strangers register as many identifiers as
// the table holds, which used to make the relay forget an offline device's
// binding, and then take its identifier with a key of their own.
TEST_F(RelayLimitsTest, ATableFilledByOthersStillRefusesASecondKeyForABoundId) {
    veltor_relay::Limits limits;  // the table's real size
    // As if the strangers came from as many networks as they liked.
    limits.new_devices_per_source = limits.new_devices_per_network = {1'000'000, 1ms};
    const auto relay = limited(limits);
    registers(*relay, kDevice, 1).first->close();

    EXPECT_EQ(bind_many(io_, relay->endpoint(), 200'000'000, limits.devices, key_of(7)), limits.devices - 1);
    EXPECT_EQ(registers(*relay, kDevice, 2).second, Signal{Error{"device id is registered to another device"}});
    EXPECT_EQ(registers(*relay, kDevice, 1).second, Signal{Registered{}});
}

TEST_F(RelayLimitsTest, NewIdentifiersAreLimitedPerAddressAndPerNetwork) {
    veltor_relay::Limits limits;
    limits.new_devices_per_source = {2, 1h};
    limits.new_devices_per_network = {3, 1h};
    const auto relay = limited(limits);
    const Signal registered = Registered{};
    const Signal too_many = Error{"too many new devices from this network, try again later"};
    const struct {
        std::string source;
        std::string device_id;
        std::uint8_t key;
        Signal outcome;
    } steps[] = {
        {"127.0.0.1", "100000001", 1, registered},
        {"127.0.0.1", "100000002", 2, registered},
        {"127.0.0.1", "100000003", 3, too_many},    // the address has had its share
        {"127.0.0.1", "100000001", 1, registered},  // a device coming back is not new
        {"127.0.0.2", "100000004", 4, registered},  // another address of the network
        {"127.0.0.3", "100000005", 5, too_many},    // the network has had its share
        {"127.0.1.1", "100000006", 6, registered},  // another network
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.source + " " + step.device_id);
        EXPECT_EQ(registers(*relay, step.device_id, step.key, step.source).second, step.outcome);
    }
    // What was refused bound nothing.
    EXPECT_EQ(registers(*relay, "100000003", 9, "127.0.3.1").second, registered);
}

TEST(RelayNetworks, AreTheSourcesIPv4Slash24OrIPv6Slash64) {
    const std::pair<std::string, std::string> cases[] = {
        {"192.0.2.77", "192.0.2.0/24"},
        {"127.0.0.1", "127.0.0.0/24"},
        {"::ffff:192.0.2.77", "192.0.2.0/24"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"::1", "::/64"},
    };
    for (const auto& [address, network] : cases) {
        EXPECT_EQ(veltor_relay::network_of(asio::ip::make_address(address)), network) << address;
    }
}

TEST_F(RelayLimitsTest, AConnectionThatNeitherRegistersNorConnectsIsClosed) {
    veltor_relay::Limits limits;
    limits.join_time = 300ms;
    const auto relay = limited(limits);
    auto [host, registered] = registers(*relay, kDevice, 1);
    ASSERT_EQ(registered, Signal{Registered{}});
    auto viewer = std::make_unique<WsClient>(io_, relay->endpoint());
    viewer->send(Connect{kDevice, ""});
    host->expect<Connect>();

    auto silent = std::make_unique<WsClient>(io_, relay->endpoint());
    auto unproved = std::make_unique<WsClient>(io_, relay->endpoint());
    unproved->send(Register{"987654321", crypto::hex_encode(key_.public_key())});
    unproved->expect<RegisterChallenge>();
    tcp::socket raw(io_);
    raw.connect(relay->endpoint());

    silent->expect_closed();
    unproved->expect_closed();
    const auto raw_end = run(io_, [&raw]() -> asio::awaitable<boost::system::error_code> {
        std::array<char, 16> byte{};
        auto [ec, size] = co_await raw.async_read_some(asio::buffer(byte), asio::as_tuple(asio::use_awaitable));
        co_return ec;
    }());
    EXPECT_EQ(raw_end, asio::error::eof);

    // The host and the client that joined in time stay.
    viewer->send(Connect{kDevice, ""});
    host->expect<Connect>();
}

TEST_F(RelayLimitsTest, ConnectionsArePerNetworkCapped) {
    veltor_relay::Limits limits;
    limits.connections_per_source = 3;
    limits.connections_per_network = 4;
    const auto relay = limited(limits);

    std::vector<std::unique_ptr<WsClient>> open;
    for (int i = 0; i < 3; ++i) open.push_back(std::make_unique<WsClient>(io_, relay->endpoint()));
    open.push_back(std::make_unique<WsClient>(io_, relay->endpoint(), ClientOptions{"127.0.0.2"}));
    EXPECT_FALSE(admitted(io_, relay->endpoint(), {"127.0.0.3"}));
    EXPECT_TRUE(admitted(io_, relay->endpoint(), {"127.0.1.1"}));
}

TEST_F(RelayLimitsTest, RoomIsKeptForHostsComingBackWithTheirKey) {
    veltor_relay::Limits limits;
    limits.connections = 8;
    limits.connections_kept_for_hosts = 4;
    const auto relay = limited(limits);
    registers(*relay, "111111111", 1).first->close();

    // A device and three clients take the places open to anyone.
    auto [online, registered] = registers(*relay, "222222222", 2);
    ASSERT_EQ(registered, Signal{Registered{}});
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<WsClient>(io_, relay->endpoint(), ClientOptions{"127.0.0.2"}));
        clients.back()->send(Connect{"222222222", ""});
    }
    online->expect<Connect>();

    auto late = std::make_unique<WsClient>(io_, relay->endpoint(), ClientOptions{"127.0.0.3"});
    late->send(Connect{"222222222", ""});
    EXPECT_EQ(late->expect<Error>().message, "relay is full, try again later");
    late->expect_closed();
    EXPECT_EQ(registers(*relay, "333333333", 3).second, Signal{Error{"relay is full, try again later"}});
    EXPECT_EQ(registers(*relay, "111111111", 1).second, Signal{Registered{}});
}

TEST_F(RelayTest, MessagesAreCappedNearTheLargestRealOne) {
    auto host = registered_host(kDevice, key_);
    auto viewer = client();
    viewer->send(Connect{kDevice, ""});
    host->expect<Connect>();
    host->send(AuthRequired{"n"});
    viewer->expect<AuthRequired>();
    viewer->send(Auth{"proof", "", false});
    host->expect<Auth>();

    // An offer and an answer far larger than any real one still pass.
    const std::string sdp(veltor_relay::kMaxMessageBytes - 100, 's');
    host->send(Offer{sdp});
    EXPECT_EQ(viewer->expect<Offer>().sdp, sdp);
    viewer->send(Answer{sdp, ""});
    EXPECT_EQ(host->expect<Answer>().sdp, sdp);

    try {
        viewer->send(Ice{std::string(veltor_relay::kMaxMessageBytes, 'c')});
        viewer->expect_closed();
    } catch (const boost::system::system_error&) {
        // The relay closed before it had read the whole message.
    }
}

// Clients that do not read cannot make the relay hold more for one address
// than its limit, however many connections they spread it over.
TEST_F(RelayLimitsTest, WhatWaitsForTheClientsOfOneAddressIsCapped) {
    constexpr std::size_t kSent = 200;
    constexpr std::size_t kSize = 60 * 1024;
    veltor_relay::Limits limits;
    // Above what one client is sent here: only the address's share can run out.
    limits.outbox_bytes = limits.outbox_bytes_per_source = 16 << 20;
    const auto relay = limited(limits);
    struct Session {
        std::unique_ptr<WsClient> host;
        std::unique_ptr<WsClient> viewer;
    };
    std::vector<Session> sessions;
    for (const std::string source : {"127.0.0.5", "127.0.0.5", "127.0.0.5", "127.0.0.6"}) {
        const std::string device_id = std::to_string(111111111 * (sessions.size() + 1));
        auto [host, outcome] = registers(*relay, device_id, static_cast<std::uint8_t>(sessions.size() + 1));
        ASSERT_EQ(outcome, Signal{Registered{}});
        auto viewer = std::make_unique<WsClient>(io_, relay->endpoint(), ClientOptions{source, 4096});
        start_session(*host, *viewer, device_id);
        sessions.push_back({std::move(host), std::move(viewer)});
    }

    for (std::size_t i = 0; i < kSent; ++i) {
        for (auto& session : sessions) session.host->send(Ice{std::string(kSize, 'c')});
    }
    const auto read_up_to_all = [](WsClient& viewer) {
        std::size_t count = 0;
        try {
            while (count < kSent && viewer.receive()) ++count;
        } catch (const boost::system::system_error&) {
        }
        return count;
    };
    std::size_t crowded_dropped = 0;
    for (std::size_t i = 0; i < 3; ++i) crowded_dropped += read_up_to_all(*sessions[i].viewer) < kSent ? 1 : 0;
    EXPECT_GE(crowded_dropped, 1u);
    EXPECT_EQ(read_up_to_all(*sessions[3].viewer), kSent);
}

TEST_F(RelayTest, WarningsAboutUnusableMessagesAreLimitedPerPeer) {
    const veltor_test::LogCapture lines;
    auto host = registered_host(kDevice, key_);
    auto viewer = client();
    viewer->send(Connect{kDevice, ""});
    host->expect<Connect>();
    constexpr int kEach = 30;
    for (int i = 0; i < kEach; ++i) viewer->send_text("not json");
    // Not the session's peer: dropped.
    for (int i = 0; i < kEach; ++i) viewer->send(Answer{"v=0", ""});
    viewer->send(Connect{kDevice, ""});
    host->expect<Connect>();  // everything before it has been read

    const auto count = [&lines](const std::string& text) {
        const auto all = lines.lines();
        return std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
    };
    EXPECT_EQ(count("warning veltor_relay: ignored a message from 127.0.0.1:"), 1) << lines.text();
    EXPECT_EQ(count("warning veltor_relay: dropped answer from 127.0.0.1:"), 0) << lines.text();

    // The count of the rest comes when the peer leaves.
    viewer->close();
    const std::string rest = "warning veltor_relay: ... and " + std::to_string(2 * kEach - 1) + " more from 127.0.0.1:";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (count(rest) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(count(rest), 1) << lines.text();
}

TEST(RelayWarnings, AfterTheFirstOneAnIntervalPassesBetweenTwo) {
    veltor_relay::WarningQuota quota;
    const auto start = std::chrono::steady_clock::now();
    const auto interval = veltor_relay::WarningQuota::kInterval;
    EXPECT_TRUE(quota.take(start));
    EXPECT_FALSE(quota.take(start + 1s));
    EXPECT_FALSE(quota.take(start + interval - 1ms));
    EXPECT_TRUE(quota.take(start + interval));
    EXPECT_EQ(quota.left_out(), 2u);
    EXPECT_EQ(quota.left_out(), 0u);
    EXPECT_FALSE(quota.take(start + interval + 1s));
    EXPECT_EQ(quota.left_out(), 1u);
}

TEST_F(RelayTest, TheIceListIsReadableOnlyByTheRelaysOwnPages) {
    const std::string own = "127.0.0.1:" + std::to_string(relay_->endpoint().port());
    const struct {
        std::optional<std::string> origin;
        std::string allowed;
    } cases[] = {
        {std::nullopt, ""},
        {"https://evil.example", ""},
        {"null", ""},
        {"http://127.0.0.1:1", ""},
        {"https://" + own, ""},
        {"http://" + own, "http://" + own},
        {"veltora://localhost", "veltora://localhost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin.value_or("no origin"));
        std::vector<std::pair<http::field, std::string>> headers = {{http::field::host, own}};
        if (c.origin) headers.emplace_back(http::field::origin, *c.origin);
        const auto response = run(io_, http_request(relay_->endpoint(), http::verb::get, "/ice", headers));
        EXPECT_EQ(response.result(), http::status::ok);
        EXPECT_EQ(response[http::field::access_control_allow_origin], c.allowed);
    }
}

TEST_F(RelayTest, NoAnswerMayBeFramedOrTakenForAnotherType) {
    const struct {
        std::string target;
        http::verb verb;
    } cases[] = {
        {"/", http::verb::get},        {"/app.js", http::verb::get},        {"/config.json", http::verb::get},
        {"/ice", http::verb::get},     {"/../secret.txt", http::verb::get}, {"/", http::verb::post},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto response = get(c.target, c.verb);
        EXPECT_EQ(response["X-Frame-Options"], "DENY");
        EXPECT_EQ(response["X-Content-Type-Options"], "nosniff");
    }
}

// A page served on any port signals through the relay that served it.
TEST_F(RelayTest, APageConfigurationWithoutAServerNamesTheRelayItCameFrom) {
    const std::string with_ice = R"({"signalingUrl":"","iceServers":[{"urls":"stun:stun.example.org"}]})";
    const std::string explicit_server = R"({"signalingUrl":"wss://relay.example/ws","iceServers":[]})";
    const struct {
        std::string file;
        std::string host;
        std::optional<std::string> server;  // nothing: the file as it is
    } cases[] = {
        {"{}", "127.0.0.1:8090", "ws://127.0.0.1:8090/ws"},
        {with_ice, "relay.example.org:80", "ws://relay.example.org:80/ws"},
        {with_ice, "localhost", "ws://localhost/ws"},
        {with_ice, "[::1]:8443", "ws://[::1]:8443/ws"},
        {explicit_server, "127.0.0.1:8090", std::nullopt},
        {R"({"signalingUrl":null})", "127.0.0.1:8090", std::nullopt},
        {"[1,2]", "127.0.0.1:8090", std::nullopt},
        {"not json", "127.0.0.1:8090", std::nullopt},
        // Hosts that could carry something into the page, or name no server.
        {with_ice, R"(evil.example/"x)", std::nullopt},
        {with_ice, "evil.example/ws?x=", std::nullopt},
        {with_ice, "a b:80", std::nullopt},
        {with_ice, "user@evil.example", std::nullopt},
        {with_ice, "127.0.0.1:99999", std::nullopt},
        {with_ice, "127.0.0.1:", std::nullopt},
        {with_ice, "::1", std::nullopt},
        {with_ice, "[::1", std::nullopt},
        {with_ice, "[fe80::1%25eth0]:80", std::nullopt},
        {with_ice, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " for " + c.host);
        write_file(www() / "config.json", c.file);
        const auto response =
            run(io_, http_request(relay_->endpoint(), http::verb::get, "/config.json", {{http::field::host, c.host}}));
        EXPECT_EQ(response.result(), http::status::ok);
        EXPECT_EQ(response[http::field::content_type], "application/json");
        if (!c.server) {
            EXPECT_EQ(response.body(), c.file);
            continue;
        }
        nlohmann::json expected = nlohmann::json::parse(c.file);
        expected["signalingUrl"] = *c.server;
        EXPECT_EQ(nlohmann::json::parse(response.body()), expected);
    }
}

TEST(RelayCommandLine, HelpPrintsTheUsage) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"-h"}}) {
        const auto config = veltor_relay::parse_command_line(args);
        ASSERT_TRUE(config.ok()) << config.error().full();
        EXPECT_TRUE(config->help);
    }

    FILE* pipe = ::popen(VELTORA_RELAY_BIN " --help 2>&1", "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    std::array<char, 512> chunk{};
    while (const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), n);
    const int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": " << output;
    EXPECT_EQ(output.rfind(std::string(veltor_relay::kUsage) + "\n", 0), 0u) << output;
    EXPECT_NE(output.find("--static DIR"), std::string::npos) << output;
}

TEST(RelayCommandLine, ReadsItsThreeOptions) {
    const std::vector<std::string> args = {"--listen", "0.0.0.0:9000", "--ice-servers", "[]", "--static", "/srv/www"};
    const auto config = veltor_relay::parse_command_line(args);
    ASSERT_TRUE(config.ok()) << config.error().full();
    EXPECT_EQ(config->listen, "0.0.0.0:9000");
    EXPECT_EQ(config->ice_servers, "[]");
    EXPECT_EQ(config->static_dir, fs::path("/srv/www"));

    const auto defaults = veltor_relay::parse_command_line(std::vector<std::string>{});
    ASSERT_TRUE(defaults.ok());
    EXPECT_EQ(defaults->listen, "127.0.0.1:8080");
    EXPECT_EQ(defaults->ice_servers, "[]");
    EXPECT_FALSE(defaults->static_dir.has_value());
}

TEST(RelayCommandLine, RejectsWhatItDoesNotKnow) {
    const std::vector<std::vector<std::string>> cases = {
        {"--port", "80"}, {"--listen"}, {"stray"}, {"--listen", "a:1", "--listen", "b:2"}, {"--helpful"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front());
        EXPECT_FALSE(veltor_relay::parse_command_line(args).ok());
    }
}

TEST(RelayStart, RefusesAnUnusableConfiguration) {
    veltor_test::TempDir dir;
    write_file(dir.path() / "file", "x");
    const struct {
        Config config;
        std::string error;
    } cases[] = {
        {{"127.0.0.1:0", R"({"iceServers":[]})", std::nullopt}, "--ice-servers must be a JSON array, got object"},
        {{"127.0.0.1:0", "[{", std::nullopt}, "--ice-servers is not valid JSON"},
        {{"127.0.0.1", "[]", std::nullopt}, "--listen expects HOST:PORT"},
        {{"127.0.0.1:65536", "[]", std::nullopt}, "--listen expects HOST:PORT"},
        {{":8080", "[]", std::nullopt}, "--listen expects HOST:PORT"},
        {{"127.0.0.1:0", "[]", dir.path() / "missing"}, "--static"},
        {{"127.0.0.1:0", "[]", dir.path() / "file"}, "is not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config.listen + " " + c.config.ice_servers);
        const auto relay = Relay::start(c.config);
        ASSERT_FALSE(relay.ok());
        EXPECT_NE(relay.error().full().find(c.error), std::string::npos) << relay.error().full();
    }

    const auto taken = start_relay({"127.0.0.1:0", "[]", std::nullopt});
    const std::string address = "127.0.0.1:" + std::to_string(taken->endpoint().port());
    const auto second = Relay::start({address, "[]", std::nullopt});
    ASSERT_FALSE(second.ok());
    EXPECT_NE(second.error().full().find("could not listen on " + address), std::string::npos);
}

}  // namespace
