// Admission against scripted signalling servers: who gets a session, who is
// asked, refused or locked out, and what an admission does to the current
// session.
#include "veltor_agent/host/host.hpp"

#include "agent/host/host_harness.hpp"

namespace {

using namespace veltor_test::host_harness;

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

}  // namespace
