#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "approvals.hpp"
#include "veltor_agent/access/approval.hpp"

namespace {

using veltor_desktop::Approvals;

struct LabelCase {
    const char* label;
    const char* who;
    std::optional<std::string> agent;
    const char* text_start;
};

class ApprovalLabel : public ::testing::TestWithParam<LabelCase> {};

TEST_P(ApprovalLabel, NamesTheAgentForThePageAndTheDialog) {
    const LabelCase& c = GetParam();
    EXPECT_EQ(veltor_agent::approval::agent_name(c.who), c.agent);
    EXPECT_TRUE(veltor_desktop::approval_text(c.who).starts_with(c.text_start)) << veltor_desktop::approval_text(c.who);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApprovalLabel,
    ::testing::Values(
        LabelCase{"person", "203.0.113.9", std::nullopt, "Someone who knows"},
        LabelCase{"agent", "AI agent \u201Cbuild-bot\u201D (203.0.113.9)", "build-bot",
                  "The AI agent \u201Cbuild-bot\u201D wants to connect"},
        LabelCase{"no_blank_after_prefix", "AI agent\u201Cx\u201D (o)", std::nullopt, "Someone who knows"},
        LabelCase{"lower_case_prefix", "ai agent \u201Cx\u201D (o)", std::nullopt, "Someone who knows"},
        LabelCase{"no_origin", "AI agent \u201Cops\u201D", "ops", "The AI agent \u201Cops\u201D wants"},
        LabelCase{"name_with_parenthesis", "AI agent \u201Cops (eu)\u201D (o)", "ops", "The AI agent \u201Cops wants"},
        LabelCase{"blanks_inside_quotes_kept", "AI agent \u201C x \u201D (o)", " x ", "The AI agent \u201C x \u201D"},
        LabelCase{"mixed_quotes", "AI agent  \"\u201D\u201Cbot\"\u201D  (o)", "bot", "The AI agent  \""},
        LabelCase{"only_quotes", "AI agent \u201C\u201D (o)", "", "The AI agent \u201C\u201D wants"}),
    [](const auto& c) { return std::string(c.param.label); });

TEST(ApprovalText, WholeMessages) {
    EXPECT_EQ(veltor_desktop::approval_text("AI agent \u201Cbot\u201D (o)"),
              "The AI agent \u201Cbot\u201D wants to connect to this device and act on it with the permissions it was "
              "given (see AI access).\n\nIt uses its own access, not the device password.\n\nAllow this connection?");
    EXPECT_EQ(veltor_desktop::approval_text("x"),
              "Someone who knows this device's password wants to connect and control it.\n\nAllow this connection?");
}

TEST(Approvals, IdsCountFromOneWhetherOrNotRequestsWereAnswered) {
    Approvals approvals;
    EXPECT_EQ(approvals.open("a", [](bool) {}), 1u);
    EXPECT_EQ(approvals.open("b", [](bool) {}), 2u);
    approvals.resolve(1, true);
    EXPECT_EQ(approvals.open("c", [](bool) {}), 3u);
}

TEST(Approvals, TheFirstAnswerDecidesAndLaterOnesFindNothing) {
    Approvals approvals;
    std::vector<bool> answers;
    const auto id = approvals.open("who", [&](bool allowed) { answers.push_back(allowed); });
    EXPECT_TRUE(approvals.resolve(id, true));
    EXPECT_FALSE(approvals.resolve(id, false));
    EXPECT_FALSE(approvals.resolve(id + 1, true));
    EXPECT_EQ(answers, (std::vector<bool>{true}));
    EXPECT_EQ(approvals.info(id, veltor_agent::approval::kLimit, [] { return std::string("x"); }), nullptr);
}

TEST(Approvals, ForgottenRequestsAreNeitherAnsweredNorListed) {
    Approvals approvals;
    int calls = 0;
    const auto id = approvals.open("who", [&](bool) { ++calls; });
    approvals.forget(id);
    EXPECT_FALSE(approvals.resolve(id, true));
    EXPECT_FALSE(approvals.is_open(id));
    EXPECT_EQ(calls, 0);
}

// The system dialog takes over a request whose window could not be shown:
// it gets the answer, and the request is closed for everyone else.
TEST(Approvals, TakingARequestHandsOverItsAnswerOnce) {
    Approvals approvals;
    std::vector<bool> answers;
    const auto id = approvals.open("who", [&](bool allowed) { answers.push_back(allowed); });
    auto answer = approvals.take(id);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(approvals.take(id));
    EXPECT_FALSE(approvals.resolve(id, false));
    EXPECT_EQ(approvals.info(id, veltor_agent::approval::kLimit, [] { return std::string("x"); }), nullptr);
    answer(true);
    EXPECT_EQ(answers, (std::vector<bool>{true}));
}

TEST(Approvals, InfoOfAnOpenRequestInItsKeyOrder) {
    Approvals approvals;
    const auto person = approvals.open("198.51.100.4", [](bool) {});
    const auto agent = approvals.open("AI agent \u201Cbuild-bot\u201D (o)", [](bool) {});
    const auto id = [] { return std::string("482 913 775"); };
    const auto limit = veltor_agent::approval::kLimit;
    EXPECT_EQ(approvals.info(person, limit, id).dump(), R"({"agent":null,"deviceId":"482 913 775","timeoutSecs":45})");
    EXPECT_EQ(approvals.info(agent, limit, id).dump(),
              R"({"agent":"build-bot","deviceId":"482 913 775","timeoutSecs":45})");
    EXPECT_EQ(approvals.info(4294967295u, limit, id), nullptr);
}

// The answer runs outside the lock, so it may itself look at the requests.
TEST(Approvals, AnAnswerMayReenterTheRegistry) {
    Approvals approvals;
    bool still_open = true;
    std::uint32_t id = 0;
    id = approvals.open("who", [&](bool) { still_open = approvals.is_open(id); });
    EXPECT_TRUE(approvals.resolve(id, false));
    EXPECT_FALSE(still_open);
}

TEST(Approvals, ConcurrentRequestsGetDistinctIds) {
    Approvals approvals;
    std::vector<std::uint32_t> ids(400);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) ids[t * 100 + i] = approvals.open("w", [](bool) {});
        });
    }
    for (auto& th : threads) th.join();
    std::sort(ids.begin(), ids.end());
    for (std::uint32_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], i + 1);
}

}  // namespace
