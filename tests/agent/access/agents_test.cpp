#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "log_capture.hpp"
#include "test_support.hpp"
#include "veltor/crypto.hpp"
#include "veltor/fs.hpp"
#include "veltor_agent/access/agents.hpp"

namespace {

namespace agents = veltor_agent::agents;
namespace fs = std::filesystem;
using agents::AgentCred;
using agents::Scopes;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

AgentCred sample_cred() {
    AgentCred cred;
    cred.id = "0a1b2c3d";
    cred.name = "build-bot";
    cred.token = "vxk_000102030405060708090a0b0c0d0e0f1011121314151617";
    cred.scopes = {"exec", "view"};
    cred.unattended = true;
    cred.created = 1700000000;
    cred.expires = std::nullopt;
    cred.deny = {};
    return cred;
}

// A store in a state directory of its own.
class Store : public ::testing::Test {
protected:
    fs::path path() const { return state_.file("agents.json"); }

    void write_store(const std::string& text) const {
        fs::create_directories(state_.dir());
        std::ofstream(path(), std::ios::binary) << text;
    }

    std::string store_text() const { return veltor::fs::read(path()).value_or("<missing>"); }

    static unsigned mode_of(const fs::path& file) {
        struct stat st {};
        EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
        return st.st_mode & 07777;
    }

    veltor_test::StateDirFixture state_;
};

// ---- scopes, expiry, role ---------------------------------------------------

TEST(Scopes, ParseSetsFlagsForExactNamesOnly) {
    struct Case {
        std::vector<std::string> names;
        Scopes expected;
    };
    const std::vector<Case> cases = {
        {{}, {}},
        {{"view", "input", "files", "exec"}, {true, true, true, true}},
        {{"exec", "view", "exec"}, {true, false, false, true}},
        {{"VIEW", " files", "files", "admin"}, {false, false, true, false}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Scopes::parse(c.names), c.expected) << ::testing::PrintToString(c.names);
    }
}

TEST(Scopes, NamesComeInFixedOrder) {
    EXPECT_EQ((Scopes{true, true, true, true}.names()),
              (std::vector<std::string>{"view", "input", "files", "exec"}));
    EXPECT_EQ((Scopes{false, false, true, true}.names()), (std::vector<std::string>{"files", "exec"}));
    EXPECT_EQ(Scopes::parse({"exec", "view", "exec"}).names(), (std::vector<std::string>{"view", "exec"}));
    EXPECT_TRUE(Scopes{}.names().empty());
}

TEST(AgentCredTest, ExpiredAtTheExactSecond) {
    struct Case {
        std::optional<std::uint64_t> expires;
        std::uint64_t now;
        bool expired;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 0, false},
        {std::nullopt, U64_MAX, false},
        {100, 99, false},
        {100, 100, true},
        {100, 101, true},
        {0, 0, true},
    };
    for (const Case& c : cases) {
        AgentCred cred = sample_cred();
        cred.expires = c.expires;
        EXPECT_EQ(cred.expired_at(c.now), c.expired) << "expires " << c.expires.value_or(0) << " now " << c.now;
    }
}

TEST(AgentCredTest, ExpiredUsesTheCurrentTime) {
    AgentCred cred = sample_cred();
    cred.expires = agents::unix_now();
    EXPECT_TRUE(cred.expired());
    cred.expires = agents::unix_now() + 3600;
    EXPECT_FALSE(cred.expired());
}

TEST(AgentCredTest, RoleCopiesTheCredential) {
    AgentCred cred = sample_cred();
    cred.deny = {"shutdown"};
    const agents::Role role = cred.role(true);
    EXPECT_EQ(role.name, "build-bot");
    EXPECT_EQ(role.cred, std::optional<std::string>("0a1b2c3d"));
    EXPECT_EQ(role.scopes, (Scopes{true, false, false, true}));
    EXPECT_EQ(role.deny, std::vector<std::string>{"shutdown"});
    EXPECT_TRUE(role.unattended);
    EXPECT_TRUE(role.headless);
    EXPECT_FALSE(cred.role(false).headless);
}

// ---- file text --------------------------------------------------------------

TEST(FileText, EmptyStoreIsTwoCharacters) { EXPECT_EQ(agents::serialize({}), "[]"); }

TEST(FileText, ExactTextOfKnownCredentials) {
    AgentCred second = sample_cred();
    second.id = "ffffffff";
    second.name = "ops";
    second.scopes = {"view"};
    second.unattended = false;
    second.expires = 1700003600;
    second.deny = {"shutdown", "say \"hi\"\\\n"};
    const std::string expected = R"([
  {
    "id": "0a1b2c3d",
    "name": "build-bot",
    "token": "vxk_000102030405060708090a0b0c0d0e0f1011121314151617",
    "scopes": [
      "exec",
      "view"
    ],
    "unattended": true,
    "created": 1700000000,
    "expires": null,
    "deny": []
  },
  {
    "id": "ffffffff",
    "name": "ops",
    "token": "vxk_000102030405060708090a0b0c0d0e0f1011121314151617",
    "scopes": [
      "view"
    ],
    "unattended": false,
    "created": 1700000000,
    "expires": 1700003600,
    "deny": [
      "shutdown",
      "say \"hi\"\\\n"
    ]
  }
])";
    EXPECT_EQ(agents::serialize({sample_cred(), second}), expected);
}

TEST(FileText, EmptyScopesAndLargestNumbers) {
    AgentCred cred = sample_cred();
    cred.scopes = {};
    cred.created = U64_MAX;
    cred.expires = U64_MAX;
    const std::string text = agents::serialize({cred});
    EXPECT_THAT(text, HasSubstr("\n    \"scopes\": [],\n"));
    EXPECT_THAT(text, HasSubstr("\n    \"created\": 18446744073709551615,\n"));
    EXPECT_THAT(text, HasSubstr("\n    \"expires\": 18446744073709551615,\n"));
    const auto back = agents::parse(text);
    ASSERT_TRUE(back.ok()) << back.error().full();
    EXPECT_EQ(*back, std::vector<AgentCred>{cred});
}

TEST(FileText, ParseReadsWhatSerializeWrites) {
    AgentCred other = sample_cred();
    other.id = "12345678";
    other.name = "ünïcode-deny";
    other.expires = 5;
    other.deny = {"rm -rf", "\u00e9\t\"x\""};
    const std::vector<AgentCred> creds = {sample_cred(), other};
    const auto back = agents::parse(agents::serialize(creds));
    ASSERT_TRUE(back.ok()) << back.error().full();
    EXPECT_EQ(*back, creds);
}

TEST(FileText, ParseAcceptsOptionalAndUnknownKeys) {
    struct Case {
        std::string name;
        std::string text;
        AgentCred expected;
    };
    AgentCred minimal;
    minimal.id = "a";
    minimal.name = "b";
    minimal.token = "c";
    minimal.scopes = {"view"};
    minimal.created = 7;
    AgentCred full = minimal;
    full.unattended = true;
    full.expires = 9;
    full.deny = {"x"};
    const std::string required = R"("id": "a", "name": "b", "token": "c", "scopes": ["view"], "created": 7)";
    const std::vector<Case> cases = {
        {"only required keys", "[{" + required + "}]", minimal},
        {"expires null", "[{" + required + R"(, "expires": null})" + "]", minimal},
        {"unknown keys ignored", "[{" + required + R"(, "note": {"a": [1, 2]}, "v": 2})" + "]", minimal},
        {"any key order",
         R"([{"deny": ["x"], "expires": 9, "created": 7, "unattended": true, "scopes": ["view"],)"
         R"( "token": "c", "name": "b", "id": "a"}])",
         full},
        {"white space after the array", "[{" + required + "}]\n \t", minimal},
        {"a byte order mark, as some editors write", "\xEF\xBB\xBF[{" + required + "}]", minimal},
    };
    for (const Case& c : cases) {
        const auto parsed = agents::parse(c.text);
        ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.error().full();
        EXPECT_EQ(*parsed, std::vector<AgentCred>{c.expected}) << c.name;
    }
    const auto two = agents::parse("[{" + required + "}, {" + required + "}]");
    ASSERT_TRUE(two.ok()) << "the same keys in two records are no repeat";
    EXPECT_EQ(two->size(), 2u);
}

TEST(FileText, ParseRejectsDamagedText) {
    const std::string required = R"("id": "a", "name": "b", "token": "c", "scopes": ["view"], "created": 7)";
    const auto with = [&](const std::string& extra) { return "[{" + required + ", " + extra + "}]"; };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty text", ""},
        {"not JSON", "agents"},
        {"text after the array", "[] x"},
        {"a second array", "[][]"},
        {"an object at the top", "{}"},
        {"a record that is no object", "[1]"},
        {"a repeated key", with(R"("name": "b")")},
        {"a repeated optional key", with(R"("deny": [], "deny": [])")},
        {"a repeated key in an ignored value", with(R"("note": {"a": 1, "a": 2})")},
        {"no created", R"([{"id": "a", "name": "b", "token": "c", "scopes": ["view"]}])"},
        {"no id", R"([{"name": "b", "token": "c", "scopes": ["view"], "created": 7}])"},
        {"no scopes", R"([{"id": "a", "name": "b", "token": "c", "created": 7}])"},
        {"id a number", R"([{"id": 1, "name": "b", "token": "c", "scopes": ["view"], "created": 7}])"},
        {"scopes a text", R"([{"id": "a", "name": "b", "token": "c", "scopes": "view", "created": 7}])"},
        {"a scope a number", R"([{"id": "a", "name": "b", "token": "c", "scopes": [1], "created": 7}])"},
        {"created negative", R"([{"id": "a", "name": "b", "token": "c", "scopes": [], "created": -1}])"},
        {"created fractional", R"([{"id": "a", "name": "b", "token": "c", "scopes": [], "created": 1.5}])"},
        {"created a text", R"([{"id": "a", "name": "b", "token": "c", "scopes": [], "created": "7"}])"},
        {"created beyond 64 bits",
         R"([{"id": "a", "name": "b", "token": "c", "scopes": [], "created": 18446744073709551616}])"},
        {"unattended a text", with(R"("unattended": "true")")},
        {"unattended null", with(R"("unattended": null)")},
        {"expires negative", with(R"("expires": -5)")},
        {"expires a text", with(R"("expires": "never")")},
        {"deny null", with(R"("deny": null)")},
        {"a deny rule a number", with(R"("deny": ["x", 2])")},
        {"invalid UTF-8", "[{" + required + ", \"deny\": [\"\xff\"]}]"},
    };
    for (const auto& [name, text] : cases) {
        EXPECT_FALSE(agents::parse(text).ok()) << name;
    }
}

// ---- load, add, revoke, lookup ----------------------------------------------

TEST_F(Store, MissingFileListsAsEmptyAndAddCreatesIt) {
    EXPECT_TRUE(agents::load().empty());
    EXPECT_FALSE(fs::exists(state_.dir()));

    const std::uint64_t before = agents::unix_now();
    const auto added = agents::add("bot", {"view", "exec"}, true, 3600, {"shutdown"});
    const std::uint64_t after = agents::unix_now();
    ASSERT_TRUE(added.ok()) << added.error().full();

    const AgentCred& cred = *added;
    EXPECT_THAT(cred.id, MatchesRegex("[0-9a-f]{8}"));
    EXPECT_THAT(cred.token, MatchesRegex("vxk_[0-9a-f]{48}"));
    EXPECT_EQ(cred.name, "bot");
    EXPECT_EQ(cred.scopes, (std::vector<std::string>{"view", "exec"}));
    EXPECT_TRUE(cred.unattended);
    EXPECT_GE(cred.created, before);
    EXPECT_LE(cred.created, after);
    EXPECT_EQ(cred.expires, cred.created + 3600);
    EXPECT_EQ(cred.deny, std::vector<std::string>{"shutdown"});

    EXPECT_EQ(store_text(), agents::serialize({cred}));
    EXPECT_EQ(mode_of(path()), 0600u);
    EXPECT_FALSE(fs::exists(state_.file("agents.json.tmp")));
    EXPECT_EQ(agents::load(), std::vector<AgentCred>{cred});
}

TEST_F(Store, SaveNarrowsModesOfExistingFiles) {
    write_store("[]");
    std::ofstream(state_.file("agents.json.tmp")) << "stale";
    fs::permissions(path(), fs::perms(0644));
    fs::permissions(state_.file("agents.json.tmp"), fs::perms(0666));

    ASSERT_TRUE(agents::add("bot", {"view"}, false, std::nullopt, {}).ok());
    EXPECT_EQ(mode_of(path()), 0600u);
    EXPECT_FALSE(fs::exists(state_.file("agents.json.tmp")));
}

TEST_F(Store, DamagedFileListsAsEmpty) {
    for (const std::string text : {"not json", "[] []", "{}"}) {
        write_store(text);
        EXPECT_TRUE(agents::load().empty()) << text;
    }
    // One damaged record makes the whole file empty, not just that record.
    write_store(R"([{"id": "a", "name": "b", "token": "c", "scopes": [], "created": 1},)"
                R"( {"id": "d", "name": "e", "token": "f", "scopes": []}])");
    EXPECT_TRUE(agents::load().empty());
    EXPECT_FALSE(agents::lookup("a").has_value());
}

// The file holds tokens; its parse errors reach the log and the user's screen.
TEST_F(Store, ADamagedFileIsToldOfOncePerDamageAndNeverQuoted) {
    const std::string token = sample_cred().token;
    const std::string secret = token.substr(4);  // the hex digits alone
    const std::string valid = agents::serialize({sample_cred()});
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"the token without quotes", R"([{"id": "a", "name": "b", "token": )" + token + R"(, "scopes": [], "created": 1}])"},
        {"cut short inside the token", valid.substr(0, valid.find(secret) + 20)},
        {"a line break inside the token", R"([{"id": "a", "name": "b", "token": ")" + token.substr(0, 20) + "\n" +
                                               token.substr(20) + R"(", "scopes": [], "created": 1}])"},
        {"the token as a repeated key", "[{\"" + token + "\": 1, \"" + token + "\": 2}]"},
        {"the token after the array", valid + " " + token},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = agents::parse(c.text);
        ASSERT_FALSE(parsed.ok());
        EXPECT_THAT(parsed.error().full(), Not(HasSubstr(secret.substr(0, 16))));

        write_store(c.text);
        veltor_test::LogCapture log;
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(agents::load().empty());
        EXPECT_FALSE(agents::lookup("a").has_value());
        const auto refused = agents::add("other", {"view"}, false, std::nullopt, {});
        ASSERT_FALSE(refused.ok());
        EXPECT_THAT(refused.error().full(), Not(HasSubstr(secret.substr(0, 16))));

        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << log.text();
        EXPECT_THAT(lines[0], StartsWith("warning veltor_agent::agents: " + path().string() +
                                         " is skipped, so no agent can log in until it is fixed or removed: "
                                         "it cannot be parsed: "));
        EXPECT_THAT(lines[0], Not(HasSubstr(secret.substr(0, 16))));
    }

    // Repaired, then damaged the same way again: told of again.
    veltor_test::LogCapture log;
    write_store(valid);
    ASSERT_EQ(agents::load().size(), 1u);
    EXPECT_EQ(log.text(), "");
    write_store(cases[0].text);
    EXPECT_TRUE(agents::load().empty());
    EXPECT_TRUE(agents::load().empty());
    EXPECT_EQ(log.lines().size(), 1u) << log.text();
}

TEST_F(Store, ExtraKeyLoadsAndTheNextSaveDropsIt) {
    write_store(
        R"([{"id": "0a1b2c3d", "name": "old", "token": "t", "scopes": ["view"], "created": 1, "label": "x"}])");
    ASSERT_EQ(agents::load().size(), 1u);
    ASSERT_TRUE(agents::add("new", {"view"}, false, std::nullopt, {}).ok());
    EXPECT_THAT(store_text(), Not(HasSubstr("label")));
    EXPECT_EQ(agents::load().size(), 2u);
}

TEST_F(Store, AddRefusesBadNamesAndScopesAndWritesNothing) {
    const std::string bad_name = "name must be 1-40 letters, digits, '-' or '_'";
    struct Case {
        std::string name;
        std::vector<std::string> scopes;
        std::string error;
    };
    const std::vector<Case> cases = {
        {std::string(41, 'a'), {"view"}, bad_name},
        {"", {"view"}, bad_name},
        {"   ", {"view"}, bad_name},
        {"my.bot", {"view"}, bad_name},
        {"b\u00f6t", {"view"}, bad_name},
        {"two words", {"view"}, bad_name},
        {"", {}, bad_name},
        {"bot", {}, "at least one scope is required"},
        {"bot", {"view", "VIEW"}, "unknown scope 'VIEW' (valid: view, input, files, exec)"},
        {"bot", {"view", " exec", "nope"}, "unknown scope ' exec' (valid: view, input, files, exec)"},
    };
    for (const Case& c : cases) {
        const auto added = agents::add(c.name, c.scopes, false, std::nullopt, {});
        ASSERT_FALSE(added.ok()) << c.name;
        EXPECT_EQ(added.error().message(), c.error) << c.name;
    }
    EXPECT_FALSE(fs::exists(path()));
}

TEST_F(Store, AddTrimsTheName) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  spaced  ", "spaced"},
        {"\u3000wide\u00a0\t", "wide"},
        {std::string(40, 'x'), std::string(40, 'x')},
        {"A-z_09", "A-z_09"},
    };
    for (const auto& [given, stored] : cases) {
        const auto added = agents::add(given, {"view"}, false, std::nullopt, {});
        ASSERT_TRUE(added.ok()) << given << ": " << added.error().full();
        EXPECT_EQ(added->name, stored);
    }
    std::vector<std::string> names;
    for (const AgentCred& cred : agents::load()) names.push_back(cred.name);
    EXPECT_EQ(names, (std::vector<std::string>{"spaced", "wide", std::string(40, 'x'), "A-z_09"}));
}

TEST_F(Store, ScopesAreStoredAsGivenAndListedInOrder) {
    const auto added = agents::add("bot", {"exec", "view", "exec"}, false, std::nullopt, {});
    ASSERT_TRUE(added.ok());
    EXPECT_EQ(added->scopes, (std::vector<std::string>{"exec", "view", "exec"}));
    const auto stored = agents::load();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].scopes, (std::vector<std::string>{"exec", "view", "exec"}));
    EXPECT_EQ(stored[0].role(false).scopes.names(), (std::vector<std::string>{"view", "exec"}));
}

TEST_F(Store, ExpiredCredentialStillHoldsItsName) {
    AgentCred expired = sample_cred();
    expired.name = "bot";
    expired.expires = 1;
    write_store(agents::serialize({expired}));
    const std::string before = store_text();

    const auto again = agents::add(" bot ", {"view"}, false, std::nullopt, {});
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), "an agent named 'bot' already exists (revoke it first)");
    EXPECT_EQ(store_text(), before);

    EXPECT_TRUE(agents::add("BOT", {"view"}, false, std::nullopt, {}).ok()) << "names differ in case";
    EXPECT_EQ(agents::load().size(), 2u);
}

TEST_F(Store, LifetimeSetsExpiryAndHugeOnesAreHeldAtTheLargestTime) {
    const auto hour = agents::add("hour", {"view"}, false, 3600, {});
    ASSERT_TRUE(hour.ok());
    EXPECT_EQ(hour->expires, hour->created + 3600);

    const auto huge = agents::add("huge", {"view"}, false, U64_MAX - 10, {});
    ASSERT_TRUE(huge.ok());
    EXPECT_EQ(huge->expires, U64_MAX);
    EXPECT_FALSE(huge->expired());
    EXPECT_EQ(agents::load().back().expires, U64_MAX);
}

TEST_F(Store, AddAndRevokeLeaveADamagedFileAsItWas) {
    const std::string required = R"("id": "0a1b2c3d", "name": "bot", "token": "t", "scopes": ["view"])";
    const std::vector<std::string> damaged = {
        "not json",
        "[] trailing",
        "[{" + required + ", \"created\": 1, \"name\": \"x\"}]",
        "[{" + required + "}]",
        "[{" + required + ", \"created\": 1, \"deny\": [\"\xff\"]}]",
    };
    for (const std::string& text : damaged) {
        write_store(text);
        const auto added = agents::add("other", {"view"}, false, std::nullopt, {});
        ASSERT_FALSE(added.ok()) << text;
        EXPECT_THAT(added.error().message(), HasSubstr("cannot be parsed")) << text;
        EXPECT_THAT(added.error().message(), HasSubstr(path().string())) << text;

        const auto revoked = agents::revoke("bot");
        ASSERT_FALSE(revoked.ok()) << text;
        EXPECT_THAT(revoked.error().message(), HasSubstr("cannot be parsed")) << text;

        EXPECT_EQ(store_text(), text);
        EXPECT_FALSE(fs::exists(state_.file("agents.json.tmp")));
    }
}

using veltor_test::run_unprivileged;

TEST_F(Store, AddAndRevokeLeaveAnUnreadableFileAsItWas) {
    write_store(agents::serialize({sample_cred()}));
    const std::string before = store_text();
    // The directories are open to everyone, so only the file's own mode stops
    // the change; a store that ignored the read failure would replace the file.
    fs::permissions(state_.root(), fs::perms(0777));
    fs::permissions(state_.dir(), fs::perms(0777));
    fs::permissions(path(), fs::perms::none);

    const int code = run_unprivileged([this] {
        if (veltor::fs::read(path())) return 77;
        const auto added = agents::add("other", {"view"}, false, std::nullopt, {});
        if (added.ok() || added.error().message().find("cannot be read") == std::string::npos) return 1;
        const auto revoked = agents::revoke("build-bot");
        if (revoked.ok() || revoked.error().message().find("cannot be read") == std::string::npos) return 2;
        return 0;
    });
    fs::permissions(path(), fs::perms(0600));
    if (code == 77) GTEST_SKIP() << "cannot drop privileges to make the file unreadable";
    EXPECT_EQ(code, 0);
    EXPECT_EQ(store_text(), before);
}

TEST_F(Store, RevokeRemovesByNameOrId) {
    AgentCred a = sample_cred();
    a.id = "11111111";
    a.name = "alpha";
    AgentCred b = sample_cred();
    b.id = "alpha";
    b.name = "beta";
    AgentCred c = sample_cred();
    c.id = "33333333";
    c.name = "gamma";
    write_store(agents::serialize({a, b, c}));

    const auto revoked = agents::revoke("alpha");
    ASSERT_TRUE(revoked.ok());
    EXPECT_TRUE(*revoked);
    EXPECT_EQ(agents::load(), std::vector<AgentCred>{c});
    EXPECT_EQ(mode_of(path()), 0600u);

    const auto by_id = agents::revoke("33333333");
    ASSERT_TRUE(by_id.ok());
    EXPECT_TRUE(*by_id);
    EXPECT_EQ(store_text(), "[]");
}

TEST_F(Store, RevokeOfUnknownKeyWritesNothing) {
    write_store(agents::serialize({sample_cred()}));
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(path(), old_time);
    const std::string before = store_text();

    for (const std::string key : {"nobody", "0a1b2c3", "BUILD-BOT", ""}) {
        const auto revoked = agents::revoke(key);
        ASSERT_TRUE(revoked.ok()) << key;
        EXPECT_FALSE(*revoked) << key;
    }
    EXPECT_EQ(store_text(), before);
    EXPECT_EQ(fs::last_write_time(path()), old_time);
}

TEST_F(Store, RevokeWithoutAFileCreatesNone) {
    const auto revoked = agents::revoke("bot");
    ASSERT_TRUE(revoked.ok());
    EXPECT_FALSE(*revoked);
    EXPECT_FALSE(fs::exists(state_.dir()));
}

TEST_F(Store, LookupSkipsExpiredCredentials) {
    AgentCred expired = sample_cred();
    expired.name = "first";
    expired.expires = agents::unix_now();
    AgentCred valid = sample_cred();
    valid.name = "second";
    valid.expires = agents::unix_now() + 3600;
    AgentCred other = sample_cred();
    other.id = "99999999";
    other.name = "third";
    other.expires = 1;
    write_store(agents::serialize({expired, valid, other}));

    const auto found = agents::lookup("0a1b2c3d");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->name, "second");
    EXPECT_FALSE(agents::lookup("99999999").has_value()) << "only credential with this id has expired";
    EXPECT_FALSE(agents::lookup("0a1b2c3").has_value());
    EXPECT_FALSE(agents::lookup("0A1B2C3D").has_value());
}

TEST_F(Store, AddFailsWhenTheStoreCannotBeWritten) {
    std::ofstream(state_.root() / "blocker") << "a file, not a directory";
    veltor_test::ScopedEnv env("VELTORA_STATE_DIR", (state_.root() / "blocker" / "state").string());
    const auto added = agents::add("bot", {"view"}, false, std::nullopt, {});
    ASSERT_FALSE(added.ok());
    EXPECT_FALSE(added.error().message().empty());
}

TEST_F(Store, OverlappingChangesLoseNothing) {
    constexpr int threads = 8;
    constexpr int per_thread = 6;
    veltor_test::on_threads(threads, [](int t) {
        for (int i = 0; i < per_thread; ++i) {
            const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
            EXPECT_TRUE(agents::add(name, {"view"}, false, std::nullopt, {}).ok()) << name;
            if (i % 2 == 0) continue;
            const auto revoked = agents::revoke(name);
            EXPECT_TRUE(revoked.ok() && *revoked) << name;
        }
    });
    EXPECT_EQ(agents::load().size(), static_cast<std::size_t>(threads * per_thread / 2));
}

// ---- lifetimes and connect strings --------------------------------------------

TEST(ParseTtl, DocumentedExamplesAndLimits) {
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
        {"90", 90},
        {"15m", 900},
        {"+2h", 7200},
        {" 7d ", 604800},
        {"\u00a07d\u3000", 604800},
        {"45s", 45},
        {"007", 7},
        {"0", std::nullopt},
        {"0d", std::nullopt},
        {"d", std::nullopt},
        {"+", std::nullopt},
        {"1.5h", std::nullopt},
        {"1 d", std::nullopt},
        {"-1d", std::nullopt},
        {"++1", std::nullopt},
        {"1D", std::nullopt},
        {"1w", std::nullopt},
        {"never", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"18446744073709551615", U64_MAX},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999s", std::nullopt},
        {"213503982334601d", std::uint64_t{213503982334601} * 86400},
        {"213503982334602d", std::nullopt},
        {"\uff11", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(agents::parse_ttl(text), expected) << "'" << text << "'";
    }
}

std::string decoded_payload(const std::string& connect) {
    EXPECT_THAT(connect, StartsWith("vxk1."));
    const auto bytes = veltor::crypto::base64url_decode(connect.substr(5));
    if (!bytes) return "<not base64url>";
    return std::string(bytes->begin(), bytes->end());
}

TEST(ConnectString, CompactSortedJsonInBase64url) {
    const AgentCred cred = sample_cred();
    const std::string connect = agents::connect_string(cred, "wss://relay.example/ws", "123456789");
    EXPECT_EQ(decoded_payload(connect),
              R"({"cred":"0a1b2c3d","device":"123456789","name":"build-bot","server":"wss://relay.example/ws",)"
              R"("token":"vxk_000102030405060708090a0b0c0d0e0f1011121314151617","v":1})");
    EXPECT_EQ(agents::connect_string(cred, "wss://relay.example/ws", "123456789"), connect);
}

TEST(ConnectString, UsesOnlyTheUrlSafeAlphabet) {
    // Bytes that standard base64 would write as "+" and "/", and a length that
    // would need padding.
    const AgentCred cred = sample_cred();
    for (const std::string server : {"ws://h/?a=>>>&b=???", "ws://h/\"q\"", "ws://h/ü~~", "x"}) {
        const std::string connect = agents::connect_string(cred, server, "987654321");
        EXPECT_THAT(connect, MatchesRegex("vxk1\\.[A-Za-z0-9_-]+")) << server;
        const std::string payload = decoded_payload(connect);
        const auto parsed = nlohmann::json::parse(payload, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << payload;
        EXPECT_EQ(parsed.at("server"), server);
        EXPECT_EQ(parsed.at("v"), 1);
    }
}

}  // namespace
