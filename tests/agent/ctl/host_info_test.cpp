#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "ctl_harness.hpp"
#include "veltor_agent/host/host_status.hpp"

namespace {

using veltor_test::CtlHarness;
using veltor_test::Json;
using veltor_test::ScopedEnv;

std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

TEST(Ping, AnswersTheHostsClock) {
    CtlHarness ctl;
    const std::uint64_t before = now_ms();
    const Json reply = ctl.call({{"op", "ping"}});
    const std::uint64_t after = now_ms();
    EXPECT_GE(reply["t"].get<std::uint64_t>(), before);
    EXPECT_LE(reply["t"].get<std::uint64_t>(), after);
    EXPECT_EQ(reply.size(), 3U);
}

TEST(Hello, DescribesTheHostAndTheAgent) {
    CtlHarness ctl({"exec", "view", "exec", "files"});
    veltor_agent::host::set_current_device_id("123456789");
    ScopedEnv user("USER", "ann");
    const Json reply = ctl.call({{"op", "hello"}});
    // The application's version: the project's, as the desktop application has it.
    EXPECT_EQ(reply["version"], VELTORA_VERSION);
    EXPECT_EQ(reply["os"], "linux");
    EXPECT_EQ(reply["arch"], "x86_64");
    EXPECT_EQ(reply["user"], "ann");
    EXPECT_EQ(reply["home"], ctl.home().string());
    EXPECT_EQ(reply["cwd"], std::filesystem::current_path().string());
    EXPECT_EQ(reply["agent"], "test-agent");
    EXPECT_EQ(reply["scopes"], (Json{"view", "files", "exec"}));
    EXPECT_EQ(reply["device_id"], "123456789");
    EXPECT_FALSE(reply["hostname"].get<std::string>().empty());
    EXPECT_EQ(reply["hostname"].get<std::string>().find('\n'), std::string::npos);
    EXPECT_TRUE(ctl.audit().empty());
}

// Without any of the variables, as under a service manager, the name is the
// account's that the host runs as.
TEST(Hello, UserComesFromTheEnvironmentThenTheAccount) {
    CtlHarness ctl;
    const passwd* account = ::getpwuid(::geteuid());
    ASSERT_NE(account, nullptr);
    const std::string own = account->pw_name;
    const struct {
        std::optional<std::string> user;
        std::optional<std::string> logname;
        std::optional<std::string> username;
        std::string expected;
    } cases[] = {
        {"ann", "cy", "bob", "ann"},
        {"", "cy", "bob", ""},
        {std::nullopt, "cy", "bob", "cy"},
        {std::nullopt, std::nullopt, "bob", "bob"},
        {std::nullopt, std::nullopt, std::nullopt, own},
    };
    for (const auto& c : cases) {
        ScopedEnv user("USER", c.user);
        ScopedEnv logname("LOGNAME", c.logname);
        ScopedEnv username("USERNAME", c.username);
        EXPECT_EQ(ctl.call({{"op", "hello"}})["user"], c.expected) << c.user.value_or("(unset)") << " "
                                                                  << c.logname.value_or("(unset)");
    }
}

TEST(Hello, HostNameFallsBackToTheEnvironment) {
    CtlHarness ctl;
    veltor_test::TempDir empty;
    const struct {
        std::optional<std::string> path;
        std::optional<std::string> hostname;
        std::optional<std::string> computername;
        std::string expected;
    } cases[] = {
        // Without the program.
        {empty.path().string(), std::nullopt, "from-computername", "from-computername"},
        {empty.path().string(), "from-hostname", "from-computername", "from-hostname"},
        {empty.path().string(), " spaced ", std::nullopt, " spaced "},
        {empty.path().string(), std::nullopt, std::nullopt, ""},
        // A program that prints only white space counts as no name.
        {(empty.path() / "blank").string(), std::nullopt, "from-computername", "from-computername"},
    };
    std::filesystem::create_directory(empty.path() / "blank");
    {
        std::ofstream script(empty.path() / "blank" / "hostname");
        script << "#!/bin/sh\necho '   '\n";
    }
    std::filesystem::permissions(empty.path() / "blank" / "hostname", std::filesystem::perms(0755));
    for (const auto& c : cases) {
        ScopedEnv path("PATH", c.path);
        ScopedEnv hostname("HOSTNAME", c.hostname);
        ScopedEnv computername("COMPUTERNAME", c.computername);
        EXPECT_EQ(ctl.call({{"op", "hello"}})["hostname"], c.expected) << c.path.value_or("") << " " << c.expected;
    }
}

// With a display these reach the screen and the X clipboard (end to end in
// tests/e2e/screen_clipboard.test.mjs); without one each fails with its own
// code, and only the clipboard write is recorded, before it is tried.
TEST(ScreenAndClipboard, WithoutADisplayFailWithTheirCodesAndOnlyTheWriteIsRecorded) {
    CtlHarness ctl;
    ScopedEnv display("DISPLAY", std::nullopt);
    const std::string unsupported = "The selected clipboard is not supported with the current system configuration.";
    const struct {
        Json request;
        std::string code;
        std::string error;
    } cases[] = {
        {{{"op", "screenshot"}}, "capture", "screen capture is not supported on this platform"},
        {{{"op", "clip_get"}}, "clipboard", unsupported},
        {{{"op", "clip_set"}, {"text", "x🎉"}}, "clipboard", unsupported},
        {{{"op", "clip_set"}, {"text", 5}}, "bad_request", "'text' is required"},
    };
    for (const auto& c : cases) {
        const Json reply = ctl.call(c.request);
        EXPECT_EQ(reply["code"], c.code) << c.request;
        EXPECT_EQ(reply["error"], c.error) << c.request;
    }
    EXPECT_EQ(ctl.audit(), std::vector<std::string>{"set clipboard (2 chars)"});
}

}  // namespace
