#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "ctl/paths.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using veltor_agent::ctl::home;
using veltor_agent::ctl::removal_refused;
using veltor_agent::ctl::resolve;
using veltor_test::ScopedEnv;
using veltor_test::TempDir;

TEST(Home, FollowsHomeThenUserProfileEvenWhenEmpty) {
    const struct {
        std::optional<std::string> home;
        std::optional<std::string> profile;
        std::string expected;
    } cases[] = {
        {"/home/ann", "/profiles/ann", "/home/ann"},
        {"", "/profiles/ann", ""},
        {std::nullopt, "/profiles/ann", "/profiles/ann"},
        {std::nullopt, "", ""},
        {"/home/\xff", "/profiles/ann", "/profiles/ann"},  // not valid text
        {std::nullopt, std::nullopt, "."},
    };
    for (const auto& c : cases) {
        ScopedEnv home_env("HOME", c.home);
        ScopedEnv profile_env("USERPROFILE", c.profile);
        EXPECT_EQ(home(), c.expected) << c.home.value_or("(unset)");
    }
}

TEST(Resolve, TakesPathsFromTheHomeDirectory) {
    const struct {
        const char* home;
        const char* path;
        const char* resolved;
    } cases[] = {
        {"/home/ann", "", "/home/ann/"},
        {"/", "", "/"},
        {"/home/ann", "~", "/home/ann"},
        {"/home/ann", "~/", "/home/ann/"},
        {"/home/ann", "~/a/b", "/home/ann/a/b"},
        {"/home/ann", "~\\notes", "/home/ann/notes"},
        {"/home/ann", "~\\a\\b", "/home/ann/a\\b"},
        {"/home/ann", "~bob/x", "/home/ann/~bob/x"},
        {"/home/ann", "~~", "/home/ann/~~"},
        {"/home/ann", "docs/a.txt", "/home/ann/docs/a.txt"},
        {"/home/ann/", "docs", "/home/ann/docs"},
        {"/home/ann", "/etc/hosts", "/etc/hosts"},
        {"/home/ann", "~//etc", "/etc"},
        {"/home/ann", "../x", "/home/ann/../x"},
        {"", "docs", "docs"},
        {"", "~", ""},
        {"", "~/a", "a"},
        {".", "docs", "./docs"},
        {".", "~", "./."},
    };
    for (const auto& c : cases) {
        ScopedEnv home_env("HOME", std::string(c.home));
        EXPECT_EQ(resolve(c.path), c.resolved) << "HOME=" << c.home << " path=" << c.path;
    }
}

// A home directory at <tmp>/users/ann with a link to it and a link to its
// parent, for the guard's cases.
class RemovalGuard : public testing::Test {
protected:
    RemovalGuard() : home_env_("HOME", (tmp_.path() / "users" / "ann").string()) {
        fs::create_directories(home_dir() / "docs");
        fs::create_directories(tmp_.path() / "elsewhere");
        fs::create_directory_symlink(home_dir(), tmp_.path() / "elsewhere" / "to-home");
        fs::create_directory_symlink(tmp_.path() / "users", tmp_.path() / "elsewhere" / "to-users");
    }
    fs::path home_dir() const { return tmp_.path() / "users" / "ann"; }
    std::string at(const std::string& rest) const { return (tmp_.path() / rest).string(); }

    TempDir tmp_;
    ScopedEnv home_env_;
};

TEST_F(RemovalGuard, RefusesRootHomeAndEveryAncestorOfHome) {
    const struct {
        std::string path;
        bool refused;
    } cases[] = {
        {"/", true},
        {"//", true},
        {"/ab", true},  // shorter than 4 bytes
        {"abc", true},
        {"/tmp/x", false},
        {at("users/ann"), true},
        {at("users/ann/"), true},
        {at("users//ann/."), true},
        {at("users"), true},
        {at("users/an"), false},
        {at("users/ann/docs"), false},
        {at("elsewhere"), false},
        // Written so that the text hides what they name.
        {at("users/ann/.."), true},
        {at("users/ann/../ann"), true},
        {at("users/ann/docs/../.."), true},
        {resolve("~/.."), true},
        {resolve("~/../ann"), true},
        {at("elsewhere/to-home/."), true},
        {at("elsewhere/to-home/.."), true},
        {at("elsewhere/to-users/ann/"), true},
        {at("elsewhere/to-users/ann/docs"), false},
        // A link to home is removed as a link, never through it.
        {at("elsewhere/to-home"), false},
        {at("elsewhere/to-home/"), false},
        {at("elsewhere/to-home//"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(removal_refused(c.path, home()), c.refused) << c.path;
}

TEST(PhysicalPath, FollowsLinksTheWayTheKernelDoes) {
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    fs::create_directories(root / "real" / "sub");
    fs::create_directory_symlink(root / "real" / "sub", root / "link");
    fs::create_symlink(root / "real" / "missing-target", root / "dangling");
    fs::create_symlink("sub", root / "real" / "relative");
    const struct {
        std::string path;
        bool follow_last;
        std::string physical;
    } cases[] = {
        {(root / "link").string(), true, (root / "real/sub").string()},
        {(root / "link").string(), false, (root / "link").string()},
        {(root / "link/..").string(), false, (root / "real").string()},
        {(root / "link/../sub/./x").string(), true, (root / "real/sub/x").string()},
        {(root / "dangling").string(), true, (root / "real/missing-target").string()},
        {(root / "dangling/a/../b").string(), true, (root / "real/missing-target/b").string()},
        {(root / "real/relative").string(), true, (root / "real/sub").string()},
        {(root / "nothing/../real").string(), true, (root / "real").string()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(veltor_agent::ctl::physical_path(c.path, c.follow_last), c.physical) << c.path;
    }
}

TEST(Within, ComparesWholeComponents) {
    EXPECT_TRUE(veltor_agent::ctl::within("/a/b", "/a/b"));
    EXPECT_TRUE(veltor_agent::ctl::within("/a/b/c", "/a/b"));
    EXPECT_TRUE(veltor_agent::ctl::within("/a", "/"));
    EXPECT_FALSE(veltor_agent::ctl::within("/a/bc", "/a/b"));
    EXPECT_FALSE(veltor_agent::ctl::within("/a", "/a/b"));
}

}  // namespace
