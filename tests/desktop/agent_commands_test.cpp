#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_commands.hpp"
#include "test_support.hpp"
#include "veltor/crypto.hpp"
#include "veltor_agent/access/activity.hpp"
#include "veltor_agent/access/agents.hpp"
#include "veltor/fs.hpp"

namespace {

namespace agents = veltor_agent::agents;
using veltor_desktop::AgentRequest;
using veltor_desktop::EnrolTarget;

constexpr std::uint64_t kNow = 1'700'000'000;

EnrolTarget target(std::vector<std::string>* asked = nullptr) {
    return EnrolTarget{
        [asked] {
            if (asked) asked->push_back("server");
            return std::string("wss://relay.example/ws");
        },
        [asked] {
            if (asked) asked->push_back("device");
            return std::string("482913775");
        },
    };
}

AgentRequest request(std::string name, std::vector<std::string> scopes = {"view"},
                     std::optional<std::string> ttl = std::nullopt) {
    return AgentRequest{std::move(name), std::move(scopes), false, std::move(ttl)};
}

struct TtlCase {
    const char* label;
    std::optional<std::string> ttl;
    std::optional<std::uint64_t> seconds;  // when accepted
    const char* error;                     // when refused
};

class AgentTtl : public ::testing::TestWithParam<TtlCase> {};

TEST_P(AgentTtl, ReadsLifetimeOrNamesTheTrimmedText) {
    const TtlCase& c = GetParam();
    auto parsed = veltor_desktop::parse_agent_ttl(c.ttl, kNow);
    if (c.error) {
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error().message(), c.error);
    } else {
        ASSERT_TRUE(parsed.ok()) << parsed.error().message();
        EXPECT_EQ(*parsed, c.seconds);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AgentTtl,
    ::testing::Values(
        TtlCase{"absent", std::nullopt, std::nullopt, nullptr}, TtlCase{"empty", "", std::nullopt, nullptr},
        TtlCase{"blank", " \t ", std::nullopt, nullptr}, TtlCase{"never", "never", std::nullopt, nullptr},
        TtlCase{"never_padded", "  never ", std::nullopt, nullptr},
        TtlCase{"minutes", "90m", 5400, nullptr}, TtlCase{"plus_hours", "+2h", 7200, nullptr},
        TtlCase{"bare_seconds", "45", 45, nullptr}, TtlCase{"days", "7d", 604800, nullptr},
        TtlCase{"padded_hours", " 24h ", 86400, nullptr},
        TtlCase{"Never", "Never", std::nullopt, "bad expiry 'Never'"},
        TtlCase{"forever", " forever ", std::nullopt, "bad expiry 'forever'"},
        TtlCase{"fraction", "1.5h", std::nullopt, "bad expiry '1.5h'"},
        TtlCase{"zero", "0", std::nullopt, "bad expiry '0'"}, TtlCase{"zero_hours", "0h", std::nullopt, "bad expiry '0h'"},
        TtlCase{"upper_unit", "7D", std::nullopt, "bad expiry '7D'"},
        TtlCase{"negative", "-5m", std::nullopt, "bad expiry '-5m'"},
        TtlCase{"up_to_the_largest_time", std::to_string(std::numeric_limits<std::uint64_t>::max() - kNow),
                std::numeric_limits<std::uint64_t>::max() - kNow, nullptr}),
    [](const auto& c) { return std::string(c.param.label); });

// Fits in 64 bits alone, but not once added to the creation time.
TEST(AgentTtlOverflow, ExpiryPastTheLargestTimeIsRefusedWithItsText) {
    const std::string text = std::to_string(std::numeric_limits<std::uint64_t>::max() - kNow + 1);
    auto parsed = veltor_desktop::parse_agent_ttl(text, kNow);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message(), "bad expiry '" + text + "'");
}

class AgentCommands : public ::testing::Test {
protected:
    veltor_test::StateDirFixture state;

    std::vector<veltor_agent::activity::Entry> log() { return veltor_agent::activity::recent(50); }
};

// Refusals in the order the store checks them; nothing is stored or recorded.
TEST_F(AgentCommands, RefusalsComeInOrderAndStoreNothing) {
    ASSERT_TRUE(veltor_desktop::create_agent(request("taken"), target()).ok());
    const auto before = agents::load();
    const auto log_before = log();
    const struct {
        AgentRequest req;
        const char* text;
    } cases[] = {
        {request("bad name", {}, "soon"), "bad expiry 'soon'"},
        {request("", {}), "name must be 1-40 letters, digits, '-' or '_'"},
        {request(std::string(41, 'a')), "name must be 1-40 letters, digits, '-' or '_'"},
        {request("zo\xC3\xAB"), "name must be 1-40 letters, digits, '-' or '_'"},
        {request("ok", {}), "at least one scope is required"},
        {request("ok", {"view", "View", "shell"}), "unknown scope 'View' (valid: view, input, files, exec)"},
        {request(" taken ", {"nope"}), "unknown scope 'nope' (valid: view, input, files, exec)"},
        {request(" taken "), "an agent named 'taken' already exists (revoke it first)"},
    };
    for (const auto& c : cases) {
        auto made = veltor_desktop::create_agent(c.req, target());
        ASSERT_FALSE(made.ok()) << c.req.name;
        EXPECT_EQ(made.error().message(), c.text);
        EXPECT_EQ(made.error().cause(), nullptr);
    }
    EXPECT_EQ(agents::load(), before);
    EXPECT_EQ(log(), log_before);
}

TEST_F(AgentCommands, CreationStoresTheCredentialRecordsItAndReturnsItsConnectString) {
    std::vector<std::string> asked;
    AgentRequest req = request("  build-bot ", {"exec", "view", "view"}, " 90m ");
    req.unattended = true;
    auto code = veltor_desktop::create_agent(req, target(&asked));
    ASSERT_TRUE(code.ok()) << code.error().message();

    const auto stored = agents::load();
    ASSERT_EQ(stored.size(), 1u);
    const agents::AgentCred& cred = stored[0];
    EXPECT_EQ(cred.name, "build-bot");
    EXPECT_EQ(cred.scopes, (std::vector<std::string>{"exec", "view", "view"}));
    EXPECT_TRUE(cred.unattended);
    ASSERT_TRUE(cred.expires.has_value());
    EXPECT_EQ(*cred.expires - cred.created, 5400u);
    EXPECT_TRUE(cred.deny.empty());
    // The address and identifier are asked for once the credential is stored.
    EXPECT_EQ(asked, (std::vector<std::string>{"server", "device"}));

    ASSERT_TRUE(code->starts_with("vxk1."));
    const auto decoded = veltor::crypto::base64url_decode(code->substr(5));
    ASSERT_TRUE(decoded.has_value());
    const auto payload = nlohmann::json::parse(std::string(decoded->begin(), decoded->end()));
    EXPECT_EQ(payload, (nlohmann::json{{"cred", cred.id}, {"device", "482913775"}, {"name", "build-bot"},
                                       {"server", "wss://relay.example/ws"}, {"token", cred.token}, {"v", 1}}));

    const auto entries = log();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].kind, "agent_enrolled");
    EXPECT_EQ(entries[0].origin, "build-bot");
    EXPECT_EQ(entries[0].detail, "scopes: exec,view,view");
}

TEST_F(AgentCommands, ListGivesEveryCredentialInFileOrderWithoutSecrets) {
    agents::AgentCred live{"0000000a", "live", "vxk_" + std::string(48, 'a'), {"view", "input"}, true, 100, std::nullopt, {"rm"}};
    agents::AgentCred old{"0000000b", "old", "vxk_" + std::string(48, 'b'), {"files"}, false, 100, 200, {}};
    ASSERT_TRUE(agents::save({live, old}).ok());
    const auto list = veltor_desktop::agent_list();
    EXPECT_EQ(list.dump(),
              R"([{"id":"0000000a","name":"live","scopes":["view","input"],"unattended":true,"created":100,)"
              R"("expires":null,"expired":false},{"id":"0000000b","name":"old","scopes":["files"],)"
              R"("unattended":false,"created":100,"expires":200,"expired":true}])");
}

// A damaged credentials file lists as empty, but changes are refused with the
// store's own text instead of replacing credentials someone may still want.
TEST_F(AgentCommands, CorruptFileListsNothingAndIsNeverOverwritten) {
    const std::string damaged = "[{\"id\": 1,";
    ASSERT_TRUE(veltor::fs::create_dirs(state.dir()).ok());
    ASSERT_TRUE(veltor::fs::write(state.file("agents.json"), damaged, 0600).ok());
    EXPECT_EQ(veltor_desktop::agent_list().dump(), "[]");

    auto made = veltor_desktop::create_agent(request("fresh"), target());
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().message(), "the agent credentials file " + state.file("agents.json").string() +
                                          " cannot be parsed; fix or remove it first");
    EXPECT_FALSE(veltor_desktop::revoke_agent("fresh").ok());
    EXPECT_EQ(veltor::fs::read(state.file("agents.json")), damaged);
    EXPECT_TRUE(log().empty());
}

TEST_F(AgentCommands, RevokeByIdOrNameRecordsTheNameOfTheIdOnly) {
    ASSERT_TRUE(veltor_desktop::create_agent(request("alpha"), target()).ok());
    ASSERT_TRUE(veltor_desktop::create_agent(request("beta"), target()).ok());
    const std::string alpha_id = agents::load()[0].id;

    ASSERT_TRUE(veltor_desktop::revoke_agent(alpha_id).ok());
    ASSERT_TRUE(veltor_desktop::revoke_agent("beta").ok());
    EXPECT_TRUE(agents::load().empty());

    const auto entries = log();  // newest first
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[0].kind, "agent_revoked");
    EXPECT_EQ(entries[0].origin, "");
    EXPECT_EQ(entries[1].kind, "agent_revoked");
    EXPECT_EQ(entries[1].origin, "alpha");
}

TEST_F(AgentCommands, RevokingWhatIsGoneFailsAndRecordsNothing) {
    ASSERT_TRUE(veltor_desktop::create_agent(request("alpha"), target()).ok());
    const auto before = log();
    for (const char* key : {"0000dead", "Alpha", ""}) {
        auto revoked = veltor_desktop::revoke_agent(key);
        ASSERT_FALSE(revoked.ok()) << key;
        EXPECT_EQ(revoked.error().message(), "that agent no longer exists");
    }
    EXPECT_EQ(agents::load().size(), 1u);
    EXPECT_EQ(log(), before);
}

}  // namespace
