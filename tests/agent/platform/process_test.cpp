#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "process_probe.hpp"
#include "veltor_agent/platform/process.hpp"

namespace {

namespace process = veltor_agent::platform::process;

std::string read_all(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 5000);
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

process::Command shell(std::string script) {
    return process::Command{"/bin/sh", false, {"-c", std::move(script)}, "/", {"PATH=/usr/bin:/bin"},
                            process::Stdio::null(), process::Stdio::pipe(), process::Stdio::null()};
}

process::ExitStatus run(process::Child& child) {
    std::optional<process::ExitStatus> status;
    EXPECT_FALSE(process::reap(child.pidfd.get(), true, status));
    return status.value_or(process::ExitStatus{});
}

TEST(Process, ReportsExitStatusAndSignal) {
    const struct {
        const char* script;
        process::ExitStatus status;
    } cases[] = {
        {"exit 0", {0, std::nullopt}},
        {"exit 7", {7, std::nullopt}},
        {"kill -9 $$", {std::nullopt, 9}},
        {"kill -TERM $$", {std::nullopt, SIGTERM}},
    };
    for (const auto& c : cases) {
        process::Child child;
        ASSERT_FALSE(process::spawn(shell(c.script), child)) << c.script;
        EXPECT_EQ(run(child), c.status) << c.script;
    }
}

TEST(Process, ChildrenGetNoDescriptorOfOursAndDefaultSignals) {
    // A descriptor without close-on-exec, as a careless library might leave.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
    process::Child child;
    ASSERT_FALSE(process::spawn(shell("ls /proc/self/fd | wc -l; grep SigIgn /proc/self/status"), child));
    const std::string out = read_all(child.out.get());
    run(child);
    ::close(leaked);
    // 0, 1, 2 and the one ls reads /proc/self/fd through.
    EXPECT_EQ(out.substr(0, out.find('\n')), "4");
    // No standard signal (1 to 31) is ignored; glibc keeps its own two
    // internal ones, 32 and 33, ignored across posix_spawn.
    const auto mask = out.find("SigIgn:\t");
    ASSERT_NE(mask, std::string::npos) << out;
    EXPECT_EQ(std::stoull(out.substr(mask + 8, 16), nullptr, 16) & 0x7fffffffULL, 0U) << out;
}

TEST(Process, StartFailuresAreTheSystemsErrors) {
    process::Child child;
    auto command = shell("true");
    command.program = "/no/such/program";
    EXPECT_EQ(process::spawn(command, child), std::error_code(ENOENT, std::system_category()));
    command.program = "";
    command.search_path = true;
    EXPECT_EQ(process::spawn(command, child), std::error_code(ENOENT, std::system_category()));
    command = shell("true");
    command.cwd = "/no/such/dir";
    EXPECT_EQ(process::spawn(command, child), std::error_code(ENOENT, std::system_category()));
}

TEST(Process, ReapWithoutWaitingTellsARunningChild) {
    process::Child child;
    ASSERT_FALSE(process::spawn(shell("exec sleep 30"), child));
    std::optional<process::ExitStatus> status;
    EXPECT_FALSE(process::reap(child.pidfd.get(), false, status));
    EXPECT_FALSE(status.has_value());
    process::kill_tree(child.pid, child.pidfd.get());
    EXPECT_EQ(run(child), (process::ExitStatus{std::nullopt, SIGKILL}));
}

TEST(Process, KillTreeEndsEverythingTheCommandStarted) {
    // Each script prints the id of a process it started, which must end with
    // the script, whether it runs in the background, in the foreground, or
    // made a session of its own (and so left the command's group).
    const struct {
        const char* name;
        const char* script;
    } cases[] = {
        {"background child", "sleep 300 & echo $!; wait"},
        {"foreground child", "sh -c 'echo $$; exec sleep 300'; :"},
        {"child in a session of its own", "setsid sh -c 'echo $$; exec sleep 300'; :"},
        {"grandchild in a session of its own", "(setsid sh -c 'echo $$; exec sleep 300'; :); :"},
    };
    for (const auto& c : cases) {
        process::Child child;
        ASSERT_FALSE(process::spawn(shell(c.script), child)) << c.name;
        EXPECT_EQ(::getpgid(child.pid), child.pid) << c.name;
        const auto started = veltor_test::read_pid_line(child.out.get());
        ASSERT_TRUE(started.has_value()) << c.name;
        process::kill_tree(child.pid, child.pidfd.get());
        EXPECT_EQ(run(child), (process::ExitStatus{std::nullopt, SIGKILL})) << c.name;
        EXPECT_TRUE(veltor_test::ends_within(*started)) << c.name << ": process " << *started << " still runs";
    }
}

TEST(Process, KillTreeNeverSignalsProcessZero) {
    // In a child with a process group of its own: a group signal to "0" would
    // end that child.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        process::kill_tree(0, -1);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
}

}  // namespace
