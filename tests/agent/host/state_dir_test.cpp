#include "veltor_agent/host/state_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>

#include "test_support.hpp"

using veltor_test::ScopedEnv;

namespace {

// The three variables the directories depend on, each set or unset.
struct Environment {
    std::optional<std::string> state;
    std::optional<std::string> home;
    std::optional<std::string> profile;
};

class ScopedEnvironment {
public:
    explicit ScopedEnvironment(const Environment& env)
        : state_("VELTORA_STATE_DIR", env.state), home_("HOME", env.home), profile_("USERPROFILE", env.profile) {}

private:
    ScopedEnv state_;
    ScopedEnv home_;
    ScopedEnv profile_;
};

}  // namespace

TEST(HomeDir, PrefersANonEmptyHomeThenUserProfileThenTheCurrentDirectory) {
    const struct {
        const char* name;
        Environment env;
        std::filesystem::path expected;
    } cases[] = {
        {"HOME", {std::nullopt, "/home/ana", "/profiles/ana"}, "/home/ana"},
        {"HOME not UTF-8, taken as bytes", {std::nullopt, "/home/\xff", std::nullopt}, "/home/\xff"},
        {"HOME empty", {std::nullopt, "", "/profiles/ana"}, "/profiles/ana"},
        {"HOME unset", {std::nullopt, std::nullopt, "/profiles/ana"}, "/profiles/ana"},
        {"both empty", {std::nullopt, "", ""}, "."},
        {"both unset", {std::nullopt, std::nullopt, std::nullopt}, "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedEnvironment env(c.env);
        EXPECT_EQ(veltor_agent::home_dir().native(), c.expected.native());
    }
}

TEST(StateDir, IsTheVariableAsGivenOrDotVeltorUnderHome) {
    const std::filesystem::path here(".");
    const struct {
        const char* name;
        Environment env;
        std::filesystem::path expected;
    } cases[] = {
        {"variable used exactly, nothing appended", {"/srv/veltora", "/home/ana", std::nullopt}, "/srv/veltora"},
        {"relative variable", {"state", "/home/ana", std::nullopt}, "state"},
        {"variable empty counts as unset", {"", "/home/ana", std::nullopt}, "/home/ana/.veltor"},
        {"variable not UTF-8 ignored", {"/srv/\xff", "/home/ana", std::nullopt}, "/home/ana/.veltor"},
        {"unset: under HOME", {std::nullopt, "/home/ana", std::nullopt}, "/home/ana/.veltor"},
        {"HOME with a trailing slash", {std::nullopt, "/home/ana/", std::nullopt}, "/home/ana/.veltor"},
        {"HOME empty: under USERPROFILE", {std::nullopt, "", "/profiles/ana"}, "/profiles/ana/.veltor"},
        // Never "/.veltor": an empty home must not put the state at the root.
        {"HOME empty, USERPROFILE unset", {std::nullopt, "", std::nullopt}, here / ".veltor"},
        {"everything empty", {"", "", ""}, here / ".veltor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedEnvironment env(c.env);
        EXPECT_EQ(veltor_agent::state_dir().native(), c.expected.native());
    }
}

TEST(StateDir, CreatesNothing) {
    veltor_test::TempDir tmp;
    const ScopedEnvironment env({std::nullopt, tmp.path().string(), std::nullopt});

    EXPECT_EQ(veltor_agent::state_dir(), tmp.path() / ".veltor");
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / ".veltor"));
}

TEST(CreateStateDir, MakesTheFolderItsOwnersAloneAndLeavesAnExistingOneAsItIs) {
    const veltor_test::ScopedUmask mask(0);
    veltor_test::TempDir tmp;
    const auto mode_of = [](const std::filesystem::path& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    };

    // Missing parents are ordinary folders; the state folder is the owner's.
    const auto nested = tmp.path() / "srv" / "veltora";
    ASSERT_TRUE(veltor_agent::create_state_dir(nested));
    EXPECT_EQ(mode_of(nested), 0700u);
    EXPECT_EQ(mode_of(tmp.path() / "srv"), 0777u);
    ASSERT_TRUE(veltor_agent::create_state_dir(tmp.path() / "trailing" / ""));
    EXPECT_EQ(mode_of(tmp.path() / "trailing"), 0700u);

    // A folder given on purpose keeps the mode its owner chose.
    const auto shared = tmp.path() / "shared";
    std::filesystem::create_directory(shared);
    ::chmod(shared.c_str(), 0750);
    ASSERT_TRUE(veltor_agent::create_state_dir(shared));
    EXPECT_EQ(mode_of(shared), 0750u);

    // A file in its place is an error, not a state folder.
    std::ofstream(tmp.path() / "file") << "x";
    EXPECT_FALSE(veltor_agent::create_state_dir(tmp.path() / "file"));
}
