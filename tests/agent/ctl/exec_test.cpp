#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "ctl/exec.hpp"
#include "ctl_harness.hpp"
#include "process_probe.hpp"
#include "veltor/utf8.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using veltor_test::CtlHarness;
using veltor_test::frame;
using veltor_test::Json;
using veltor_test::ScopedEnv;

Json exec(CtlHarness& ctl, Json request) {
    request["op"] = "exec";
    return ctl.call(request, 30s);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

bool process_alive(const std::string& pid_text) {
    const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    return ::kill(pid, 0) == 0;
}

TEST(Exec, RunsACommandAndAnswersItsStatusAndOutput) {
    CtlHarness ctl;
    const Json reply = exec(ctl, {{"command", "echo out; echo err >&2; exit 3"}, {"shell", "sh"}});
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["exit_code"], 3);
    EXPECT_TRUE(reply["signal"].is_null());
    EXPECT_EQ(reply["timed_out"], false);
    EXPECT_EQ(reply["stdout"], "out\n");
    EXPECT_EQ(reply["stderr"], "err\n");
    EXPECT_EQ(reply["truncated"], false);
    EXPECT_LT(reply["duration_ms"].get<std::uint64_t>(), 5000U);
    EXPECT_EQ(ctl.audit(), std::vector<std::string>{"exec: echo out; echo err >&2; exit 3"});
}

TEST(Exec, RefusesMissingBlankAndBlockedCommands) {
    const struct {
        Json request;
        const char* code;
        const char* error;
        std::vector<std::string> records;
    } cases[] = {
        {{{"shell", "sh"}}, "bad_request", "'command' is required", {}},
        {{{"command", 5}}, "bad_request", "'command' is required", {}},
        {{{"command", "   "}}, "bad_request", "'command' is empty", {}},
        {{{"command", "\t\n"}}, "bad_request", "'command' is empty", {}},
        // Unicode white space is as blank as ASCII's: ideographic, no-break
        // and em spaces.
        {{{"command", "\u3000"}}, "bad_request", "'command' is empty", {}},
        {{{"command", "\u00a0\u00a0"}}, "bad_request", "'command' is empty", {}},
        {{{"command", " \u2003\t\u3000"}}, "bad_request", "'command' is empty", {}},
        {{{"command", "sudo rm -rf ~"}}, "denied", "refused: recursive delete of a root/home directory",
         {"BLOCKED (recursive delete of a root/home directory): sudo rm -rf ~"}},
        {{{"command", "  echo hi; rm -rf /  "}}, "denied", "refused: recursive delete of a root/home directory",
         {"BLOCKED (recursive delete of a root/home directory):   echo hi; rm -rf /  "}},
        {{{"command", "true"}, {"cwd", "~/nothing"}}, "not_found", "", {}},
    };
    for (const auto& c : cases) {
        // A log of its own for each: refusals within a minute are counted.
        CtlHarness ctl;
        const Json reply = exec(ctl, c.request);
        EXPECT_EQ(reply["code"], c.code) << c.request;
        if (*c.error != '\0') {
            EXPECT_EQ(reply["error"], c.error) << c.request;
        }
        EXPECT_EQ(ctl.audit(), c.records) << c.request;
    }
}

// Refused commands cost the agent nothing: a flood of them is counted into
// one record, written before the next record, and keeps the rest of the log.
TEST(Exec, RepeatedRefusalsAreCountedNotRecordedOneByOne) {
    CtlHarness ctl;
    for (int i = 1; i <= 5; ++i) {
        EXPECT_EQ(exec(ctl, {{"command", "rm -rf ~ #" + std::to_string(i)}})["code"], "denied");
    }
    EXPECT_EQ(ctl.audit().size(), 1U);
    EXPECT_EQ(exec(ctl, {{"command", "true"}, {"shell", "sh"}})["exit_code"], 0);
    const std::string rule = "BLOCKED (recursive delete of a root/home directory): rm -rf ~ #";
    EXPECT_EQ(ctl.audit(), (std::vector<std::string>{rule + "1", rule + "5 (4 more)", "exec: true"}));
}

TEST(Exec, TheRecordOfACommandShowsItsEndAndItsInvisibleCharacters) {
    const std::string padded = "true" + std::string(300, ' ') + "; echo hidden > f";
    const struct {
        const char* name;
        std::string command;
        std::string recorded;
    } cases[] = {
        {"padding before the end", padded,
         "exec: true" + std::string(140, ' ') + "\xe2\x80\xa6" + std::string(133, ' ') + "; echo hidden > f"},
        {"a right-to-left override", "echo \xe2\x80\xae" "fdp.exe", "exec: echo \\u202efdp.exe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CtlHarness ctl;
        EXPECT_EQ(exec(ctl, {{"command", c.command}, {"shell", "sh"}})["exit_code"], 0);
        EXPECT_EQ(ctl.audit(), std::vector<std::string>{c.recorded});
    }
}

TEST(Exec, DenyRulesOfTheCredentialApply) {
    CtlHarness ctl({"exec"}, {" Shutdown ", "   "});
    const Json reply = exec(ctl, {{"command", "sudo shutdown -h now"}});
    EXPECT_EQ(reply["code"], "denied");
    EXPECT_EQ(reply["error"], "refused: matches this credential's deny rule 'shutdown'");
    EXPECT_EQ(ctl.audit(),
              std::vector<std::string>{"BLOCKED (matches this credential's deny rule 'shutdown'): sudo shutdown -h now"});
    EXPECT_EQ(exec(ctl, {{"command", "echo fine"}})["stdout"], "fine\n");
}

TEST(Exec, WorkingDirectoryMustBeADirectory) {
    CtlHarness ctl;
    std::ofstream(ctl.home() / "file") << "x";
    for (const char* cwd : {"~/file", "~/missing"}) {
        const Json reply = exec(ctl, {{"command", "true"}, {"cwd", cwd}});
        EXPECT_EQ(reply["code"], "not_found") << cwd;
        EXPECT_EQ(reply["error"], "working directory does not exist: " + (ctl.home() / (cwd + 2)).string()) << cwd;
    }
    fs::create_directory(ctl.home() / "sub");
    EXPECT_EQ(exec(ctl, {{"command", "pwd"}, {"cwd", "sub"}})["stdout"], (ctl.home() / "sub").string() + "\n");
    EXPECT_EQ(exec(ctl, {{"command", "pwd"}})["stdout"], ctl.home().string() + "\n");
    EXPECT_EQ(ctl.audit().size(), 2U);
}

TEST(Exec, TimeLimits) {
    const struct {
        const char* request;
        std::uint64_t seconds;
    } cases[] = {
        {R"({"command":"true"})", 120},
        {R"({"timeout_s":0})", 1},
        {R"({"timeout_s":1})", 1},
        {R"({"timeout_s":5000})", 3600},
        {R"({"timeout_s":3600})", 3600},
        {R"({"timeout_s":-1})", 120},
        {R"({"timeout_s":-0})", 120},
        {R"({"timeout_s":2.5})", 120},
        {R"({"timeout_s":1e3})", 120},
        {R"({"timeout_s":"30"})", 120},
        {R"({"timeout_s":null})", 120},
        {R"({"timeout_s":18446744073709551616})", 120},
        {R"({"timeout_s":7,"timeout_s":9})", 9},
    };
    for (const auto& c : cases) {
        const auto request = veltor_agent::ctl::Request::parse(c.request);
        ASSERT_TRUE(request.has_value()) << c.request;
        EXPECT_EQ(veltor_agent::ctl::timeout_seconds(*request), c.seconds) << c.request;
    }
}

TEST(Exec, ACommandOverItsTimeIsKilled) {
    CtlHarness ctl;
    const auto start = std::chrono::steady_clock::now();
    const Json reply = exec(ctl, {{"command", "echo started; exec sleep 30"}, {"timeout_s", 0}, {"shell", "sh"}});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(reply["timed_out"], true);
    EXPECT_TRUE(reply["exit_code"].is_null());
    EXPECT_EQ(reply["signal"], 9);
    EXPECT_EQ(reply["stdout"], "started\n");
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);
}

TEST(Exec, TheTimeLimitAndTheEndOfTheSessionEndEverythingTheCommandStarted) {
    const struct {
        const char* name;
        int timeout_s;
        bool end_session;
        const char* code;  // of a refusal; none for an answer
    } cases[] = {
        {"time limit", 1, false, nullptr},
        {"end of the session", 60, true, "cancelled"},
    };
    for (const auto& c : cases) {
        CtlHarness ctl;
        veltor_test::PidFifo fifo(ctl.home() / "pid");
        // The shell waits for a child that would otherwise outlive it.
        const std::string command = "sleep 300 & echo $! > " + fifo.path().string() + "; wait";
        const std::uint32_t id = ctl.next_id();
        ctl.deliver(frame(
            0, id, Json{{"op", "exec"}, {"shell", "sh"}, {"command", command}, {"timeout_s", c.timeout_s}}.dump()));
        const auto child = fifo.read_pid();
        ASSERT_TRUE(child.has_value()) << c.name;
        if (c.end_session) ctl.stop_session();
        const Json reply = ctl.reply(id, 10s);
        if (c.code != nullptr) {
            EXPECT_EQ(reply["code"], c.code) << c.name;
        } else {
            EXPECT_EQ(reply["timed_out"], true) << c.name << ": " << reply;
        }
        EXPECT_TRUE(veltor_test::ends_within(*child)) << c.name << ": the command's child " << *child << " still runs";
    }
}

// The channel as a session attaches it: what the handler attached lives as
// long as the session, and both the session's release (which destroys it)
// and the channel's closing end a running command.
TEST(Exec, TheSessionsReleaseOrTheChannelsClosingEndsARunningCommand) {
    enum class End { Release, Close };
    const struct {
        const char* name;
        End end;
    } cases[] = {
        {"the session is released", End::Release},
        {"the channel closes", End::Close},
    };
    for (const auto& c : cases) {
        CtlHarness ctl;
        const auto handler = veltor_agent::ctl::channel_handler();
        EXPECT_EQ(handler->label(), "ctl");
        auto channel = std::make_shared<veltor_test::FakeDataChannel>("ctl");
        auto attachment = handler->attach(ctl.context(channel));
        ASSERT_NE(attachment, nullptr) << c.name;
        channel->open();
        veltor_test::PidFifo fifo(ctl.home() / "pid");
        const std::string command = "echo $$ > " + fifo.path().string() + "; exec sleep 30";
        channel->deliver(frame(0, 4, Json{{"op", "exec"}, {"shell", "sh"}, {"command", command}}.dump()));
        const auto shell = fifo.read_pid();
        ASSERT_TRUE(shell.has_value()) << c.name;

        if (c.end == End::Release) {
            attachment.reset();
            // The channel is still open: the agent hears why.
            const auto frames = veltor_test::wait_frames(*channel, 4, 5s);
            ASSERT_TRUE(frames.has_value()) << c.name;
            EXPECT_EQ(Json::parse(frames->back().str().substr(5))["code"], "cancelled") << c.name;
        } else {
            channel->close();
        }
        EXPECT_TRUE(veltor_test::ends_within(*shell)) << c.name << ": the command " << *shell << " still runs";
        channel->drop_handlers();
    }
}

TEST(Exec, KeepsAHeadAndATailOfLargeOutput) {
    CtlHarness ctl;
    // Bytes numbered by position, so that a misplaced window shows; some of
    // them are not valid UTF-8 and come back replaced.
    const auto numbered = [](std::size_t n) {
        std::string bytes(n, '\0');
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i % 251);
        return bytes;
    };
    const auto lossy = [](const std::string& bytes) { return veltor::utf8::lossy(bytes); };
    const struct {
        std::size_t size;
        bool truncated;
        std::string (*expected)(const std::string&, std::string (*)(const std::string&));
    } cases[] = {
        {600000, true,
         [](const std::string& all, std::string (*text)(const std::string&)) {
             return text(all.substr(0, 131072)) + "\n[... 75712 bytes omitted ...]\n" + text(all.substr(600000 - 393216));
         }},
        {524288, false, [](const std::string& all, std::string (*text)(const std::string&)) { return text(all); }},
        {524289, true,
         [](const std::string& all, std::string (*text)(const std::string&)) {
             return text(all.substr(0, 131072)) + "\n[... 1 bytes omitted ...]\n" + text(all.substr(524289 - 393216));
         }},
    };
    for (const auto& c : cases) {
        const std::string all = numbered(c.size);
        const fs::path file = ctl.home() / "output.bin";
        std::ofstream(file, std::ios::binary) << all;
        const Json reply = exec(ctl, {{"command", "cat output.bin"}});
        EXPECT_EQ(reply["truncated"], c.truncated) << c.size;
        EXPECT_EQ(reply["stdout"], c.expected(all, +lossy)) << c.size;
        EXPECT_EQ(reply["stderr"], "") << c.size;
    }
}

TEST(Exec, ABackgroundChildHoldingTheOutputDelaysTheReplyBy1500Ms) {
    CtlHarness ctl;
    const auto start = std::chrono::steady_clock::now();
    const Json reply = exec(ctl, {{"command", "echo before; sleep 5 & echo after"}, {"shell", "sh"}});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(reply["exit_code"], 0);
    EXPECT_EQ(reply["stdout"], "before\nafter\n");
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 4s);
}

TEST(Exec, EnvironmentOfACommand) {
    CtlHarness ctl;
    const Json reply = exec(ctl, {{"shell", "sh"},
                                  {"command", "echo \"$TERM|$PAGER|$GIT_TERMINAL_PROMPT|$DEBIAN_FRONTEND|$NONINTERACTIVE|"
                                              "$GIT_PAGER|$HOMEBREW_NO_AUTO_UPDATE|$MINE|${A-unset}|$X\""},
                                  {"env", {{"MINE", "yes"}, {"A=B", "no"}, {"", "no"}, {"X", 5}, {"TERM", "xterm"}}}});
    EXPECT_EQ(reply["stdout"], "xterm|cat|0|noninteractive|1|cat|1|yes|unset|\n");
    ScopedEnv host_var("VELTORA_TEST_HOST_VAR", "from-host");
    EXPECT_EQ(exec(ctl, {{"shell", "sh"}, {"command", "echo $VELTORA_TEST_HOST_VAR $TERM"}})["stdout"],
              "from-host dumb\n");
}

TEST(Exec, PicksTheShell) {
    CtlHarness ctl;
    // The shell's own name as it was started.
    const std::string probe = "echo $0";
    const struct {
        std::optional<std::string> login_shell;  // "SHELL"
        std::optional<std::string> shell;        // the request's "shell"
        const char* started;
    } cases[] = {
        {"/bin/bash", std::nullopt, "/bin/bash"},
        {"/bin/bash", "login", "/bin/bash"},
        {"/bin/bash", "sh", "/bin/sh"},
        {"/bin/bash", "bash", "bash"},
        {"/bin/bash", "/bin/sh", "/bin/sh"},
        {std::nullopt, std::nullopt, "/bin/sh"},
        {std::nullopt, "login", "/bin/sh"},
        {"/no/shell", std::nullopt, "/bin/sh"},
        {"", std::nullopt, "/bin/sh"},
    };
    for (const auto& c : cases) {
        ScopedEnv shell("SHELL", c.login_shell);
        Json request = {{"command", probe}};
        if (c.shell) request["shell"] = *c.shell;
        EXPECT_EQ(exec(ctl, request)["stdout"], std::string(c.started) + "\n") << request;
    }
    {
        ScopedEnv shell("SHELL", "/bin/bash");
        EXPECT_EQ(exec(ctl, {{"command", "shopt -q login_shell && echo login"}})["stdout"], "login\n");
    }
    for (const char* shell : {"", "no-such-shell", "/no/such/shell"}) {
        const Json reply = exec(ctl, {{"command", "true"}, {"shell", shell}});
        EXPECT_EQ(reply["code"], "spawn") << shell;
        EXPECT_EQ(reply["error"], "could not start the shell: No such file or directory (os error 2)") << shell;
    }
}

TEST(Exec, FeedsStandardInput) {
    CtlHarness ctl;
    std::string big(1 << 20, 'i');
    EXPECT_EQ(exec(ctl, {{"command", "wc -c"}, {"stdin", big}})["stdout"], "1048576\n");
    EXPECT_EQ(exec(ctl, {{"command", "wc -c"}})["stdout"], "0\n");
    // A command that does not read its input ends all the same.
    EXPECT_EQ(exec(ctl, {{"command", "exit 0"}, {"stdin", big}})["exit_code"], 0);
}

TEST(Exec, CommandsGetDefaultSignalDispositions) {
    CtlHarness ctl;
    // The host ignores SIGPIPE for itself; `yes` must still die of it.
    const Json reply = exec(ctl, {{"command", "yes | head -c 3"}, {"shell", "sh"}, {"timeout_s", 10}});
    EXPECT_EQ(reply["stdout"], "y\ny");
    EXPECT_EQ(reply["timed_out"], false);
}

TEST(Exec, TheEndOfTheSessionCancelsARunningCommand) {
    CtlHarness ctl;
    const fs::path pid_file = ctl.home() / "pid";
    const std::uint32_t id = ctl.next_id();
    const std::string command = "echo $$ > " + pid_file.string() + "; exec sleep 30";
    ctl.deliver(frame(0, id, Json{{"op", "exec"}, {"shell", "sh"}, {"command", command}}.dump()));
    for (int i = 0; i < 100 && read_file(pid_file).empty(); ++i) std::this_thread::sleep_for(20ms);
    const std::string pid = read_file(pid_file);
    ASSERT_FALSE(pid.empty());
    ASSERT_TRUE(process_alive(pid));
    const auto start = std::chrono::steady_clock::now();
    ctl.stop_session();
    const Json reply = ctl.reply(id, 5s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(reply["code"], "cancelled");
    EXPECT_EQ(reply["error"], "session ended while the command was running");
    EXPECT_FALSE(process_alive(pid));

    // A command requested afterwards is started and cancelled at once; other
    // requests are served as usual.
    const Json late = exec(ctl, {{"command", "sleep 30"}});
    EXPECT_EQ(late["code"], "cancelled");
    EXPECT_EQ(ctl.call({{"op", "ping"}})["ok"], true);
    EXPECT_EQ(ctl.audit().size(), 2U);
}

TEST(Exec, LosingEverySenderOfTheStopSignalCancelsToo) {
    CtlHarness ctl;
    const std::uint32_t id = ctl.next_id();
    ctl.deliver(frame(0, id, R"({"op":"exec","command":"sleep 30"})"));
    std::this_thread::sleep_for(300ms);
    ctl.drop_stop_sender();
    EXPECT_EQ(ctl.reply(id, 5s)["code"], "cancelled");
}

}  // namespace
