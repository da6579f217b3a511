#include "veltor_agent/host/host_status.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "veltor/fs.hpp"

namespace host = veltor_agent::host;
using veltor_test::ScopedEnv;
using veltor_test::ScopedUmask;
using veltor_test::StateDirFixture;

namespace {

bool is_generated_id(const std::string& id) {
    if (id.size() != 9 || id[0] < '1' || id[0] > '9') return false;
    for (const char c : id) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

void put(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::optional<std::string> contents(const std::filesystem::path& path) {
    return veltor::fs::read(path);
}

}  // namespace

// ---------------------------------------------------------------------------
// Device identifier

TEST(IdPath, IsTheStateDirectoryAsTextAndItsDeviceIdFile) {
    {
        ScopedEnv state("VELTORA_STATE_DIR", "/srv/veltora");
        EXPECT_EQ(host::id_path(), std::make_pair(std::string("/srv/veltora"), std::string("/srv/veltora/device_id")));
    }
    {
        ScopedEnv state("VELTORA_STATE_DIR", std::nullopt);
        ScopedEnv home("HOME", "/home/\xff");
        EXPECT_EQ(host::id_path(), std::make_pair(std::string("/home/\xef\xbf\xbd/.veltor"),
                                                  std::string("/home/\xef\xbf\xbd/.veltor/device_id")));
    }
}

TEST(GenerateDeviceId, IsNineDigitsWithoutALeadingZero) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = host::generate_device_id();
        ASSERT_TRUE(is_generated_id(id)) << id;
        seen.insert(id);
    }
    EXPECT_GT(seen.size(), 1990u);
}

TEST(DeviceId, KeepsAStoredIdentifierAndReplacesAnythingElse) {
    const struct {
        const char* name;
        std::string file;
        std::optional<std::string> kept;  // nothing: a new identifier replaces the file
    } cases[] = {
        {"nine digits", "123456789", "123456789"},
        {"leading space and trailing line break", " 123456789\n", "123456789"},
        {"Unicode white space around", "\xe3\x80\x80" "012345678\xe2\x80\xa9", "012345678"},
        {"eight digits", "12345678", std::nullopt},
        {"ten digits", "1234567890", std::nullopt},
        {"a letter among nine", "1234a6789", std::nullopt},
        {"space inside", "1234 6789", std::nullopt},
        {"full-width digits",
         "\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95\xef\xbc\x96\xef\xbc\x97\xef\xbc\x98\xef\xbc\x99",
         std::nullopt},
        {"not UTF-8", "123456789\xff", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StateDirFixture state;
        ScopedEnv pinned("VELTORA_DEVICE_ID", std::nullopt);
        put(state.file("device_id"), c.file);

        const std::string id = host::device_id();

        if (c.kept) {
            EXPECT_EQ(id, *c.kept);
            EXPECT_EQ(contents(state.file("device_id")), c.file);
        } else {
            EXPECT_TRUE(is_generated_id(id)) << id;
            EXPECT_EQ(contents(state.file("device_id")), id);
            EXPECT_EQ(host::device_id(), id);
        }
    }
}

TEST(DeviceId, CreatesTheStateDirectoryWithItsParentsAndAnOrdinaryFile) {
    const ScopedUmask mask(022);
    veltor_test::TempDir tmp;
    const auto dir = tmp.path() / "a" / "b" / "state";
    ScopedEnv state("VELTORA_STATE_DIR", dir.string());
    ScopedEnv pinned("VELTORA_DEVICE_ID", std::nullopt);

    const std::string id = host::device_id();

    EXPECT_TRUE(is_generated_id(id)) << id;
    EXPECT_EQ(contents(dir / "device_id"), id);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "device_id").c_str(), &st), 0);
    // Not a secret: default permissions, as any file the process creates.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(DeviceId, StillReturnsAnIdentifierWhenNothingCanBeStored) {
    veltor_test::TempDir tmp;
    put(tmp.path() / "blocker", "a file where a directory should be");
    ScopedEnv state("VELTORA_STATE_DIR", (tmp.path() / "blocker" / "state").string());
    ScopedEnv pinned("VELTORA_DEVICE_ID", std::nullopt);

    EXPECT_TRUE(is_generated_id(host::device_id()));
    EXPECT_TRUE(is_generated_id(host::reset_device_id()));
}

TEST(DeviceId, ReplacesAnUnreadableFile) {
    StateDirFixture state;
    ScopedEnv pinned("VELTORA_DEVICE_ID", std::nullopt);
    std::filesystem::create_directories(state.file("device_id"));

    EXPECT_TRUE(is_generated_id(host::device_id()));
}

TEST(DeviceId, APinnedIdentifierIsUsedAsGivenAndLeavesTheFileAlone) {
    const struct {
        const char* name;
        std::string pinned;
    } cases[] = {
        {"empty", ""},
        {"any text", "my desk 01"},
        {"digits with spaces", " 123456789 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            StateDirFixture state;
            ScopedEnv pinned("VELTORA_DEVICE_ID", c.pinned);
            EXPECT_EQ(host::device_id(), c.pinned);
            EXPECT_FALSE(std::filesystem::exists(state.dir()));
        }
        {
            StateDirFixture state;
            ScopedEnv pinned("VELTORA_DEVICE_ID", c.pinned);
            put(state.file("device_id"), "bad");
            EXPECT_EQ(host::device_id(), c.pinned);
            EXPECT_EQ(contents(state.file("device_id")), "bad");
        }
    }
}

TEST(DeviceId, APinnedIdentifierThatIsNotUtf8IsIgnored) {
    StateDirFixture state;
    ScopedEnv pinned("VELTORA_DEVICE_ID", "12345\xff");
    put(state.file("device_id"), "987654321");

    EXPECT_EQ(host::device_id(), "987654321");
}

TEST(ResetDeviceId, StoresANewIdentifierWithoutChangingTheCurrentOne) {
    StateDirFixture state;
    ScopedEnv pinned("VELTORA_DEVICE_ID", std::nullopt);
    put(state.file("device_id"), "123456789");
    host::set_current_device_id("123456789");

    const std::string renewed = host::reset_device_id();

    EXPECT_TRUE(is_generated_id(renewed)) << renewed;
    EXPECT_NE(renewed, "123456789");
    EXPECT_EQ(contents(state.file("device_id")), renewed);
    EXPECT_EQ(host::device_id(), renewed);
    EXPECT_EQ(host::current_device_id(), "123456789");
}

// ---------------------------------------------------------------------------
// Host status values

TEST(HostStatus, StartsEmptyAndOff) {
    // A fresh process: earlier tests of this suite have already set values.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const bool fresh = host::current_device_id().empty() && !host::agent_session().has_value() &&
                               host::approver() == nullptr && !host::IN_SESSION.load() &&
                               !host::REGISTERED.load() && !host::REQUIRE_APPROVAL.load();
            std::_Exit(fresh ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(HostStatus, CurrentDeviceIdAndAgentSessionHoldTheLastValueSet) {
    host::set_current_device_id("555666777");
    host::set_current_device_id("111222333");
    EXPECT_EQ(host::current_device_id(), "111222333");

    host::set_agent_session("build-bot");
    EXPECT_EQ(host::agent_session(), "build-bot");
    host::set_agent_session(std::nullopt);
    EXPECT_EQ(host::agent_session(), std::nullopt);
}

TEST(HostStatus, SetRequireApprovalTurnsTheFlagBothWays) {
    host::set_require_approval(true);
    EXPECT_TRUE(host::REQUIRE_APPROVAL.load());
    host::set_require_approval(false);
    EXPECT_FALSE(host::REQUIRE_APPROVAL.load());
}

namespace {

struct NoPrompt : host::PendingApproval {};

// A stand-in for the shell's prompt that remembers who asked it.
host::Approver recording_approver(std::shared_ptr<std::vector<std::string>> labels, bool answer) {
    return std::make_shared<const host::ApproverFn>(
        [labels = std::move(labels), answer](std::string label, host::ApprovalAnswer reply) {
            labels->push_back(std::move(label));
            reply(answer);
            return std::make_unique<NoPrompt>();
        });
}

std::optional<bool> ask(const host::Approver& approver, std::string label) {
    std::optional<bool> answer;
    auto prompt = (*approver)(std::move(label), [&answer](bool allowed) { answer = allowed; });
    EXPECT_NE(prompt, nullptr);
    return answer;
}

}  // namespace

TEST(SetApprover, ASecondApproverReplacesAndReleasesTheFirst) {
    auto first_labels = std::make_shared<std::vector<std::string>>();
    auto second_labels = std::make_shared<std::vector<std::string>>();
    host::Approver first = recording_approver(first_labels, true);
    const std::weak_ptr<const host::ApproverFn> first_alive = first;

    host::set_approver(std::move(first));
    EXPECT_EQ(ask(host::approver(), "203.0.113.7"), true);
    host::set_approver(recording_approver(second_labels, false));

    EXPECT_TRUE(first_alive.expired());
    EXPECT_EQ(ask(host::approver(), "AI agent \xe2\x80\x9c" "bot\xe2\x80\x9d (198.51.100.2)"), false);
    EXPECT_EQ(*first_labels, std::vector<std::string>{"203.0.113.7"});
    EXPECT_EQ(*second_labels, std::vector<std::string>{"AI agent \xe2\x80\x9c" "bot\xe2\x80\x9d (198.51.100.2)"});
}

TEST(SetApprover, ACopyTakenBeforeAReplacementStaysUsable) {
    auto first_labels = std::make_shared<std::vector<std::string>>();
    host::set_approver(recording_approver(first_labels, true));
    const host::Approver held = host::approver();

    host::set_approver(recording_approver(std::make_shared<std::vector<std::string>>(), false));

    EXPECT_EQ(ask(held, "viewer"), true);
    EXPECT_EQ(*first_labels, std::vector<std::string>{"viewer"});
}
