#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace veltor_agent::platform::process {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Through the system calls: glibc 2.36 declares its wrappers without C
// linkage, so C++ cannot call them.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }
int signal_pidfd(int pidfd, int signal) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0U)); }

// Frees the spawn attributes and file actions on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The child's end of one standard stream, and ours for a pipe.
std::error_code plan_stream(SpawnSetup& setup, const Stdio& stdio, int target, bool child_reads, UniqueFd& child_end,
                            UniqueFd& our_end) {
    switch (stdio.kind) {
        case Stdio::Kind::Null:
            return {posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                                     child_reads ? O_RDONLY : O_WRONLY, 0),
                    std::system_category()};
        case Stdio::Kind::Fd:
            return {posix_spawn_file_actions_adddup2(&setup.actions, stdio.fd, target), std::system_category()};
        case Stdio::Kind::Pipe: {
            int ends[2] = {-1, -1};
            if (::pipe2(ends, O_CLOEXEC) != 0) return last_error();
            UniqueFd read_end(ends[0]);
            UniqueFd write_end(ends[1]);
            child_end = child_reads ? std::move(read_end) : std::move(write_end);
            our_end = child_reads ? std::move(write_end) : std::move(read_end);
            if (::fcntl(our_end.get(), F_SETFL, O_NONBLOCK) != 0) return last_error();
            return {posix_spawn_file_actions_adddup2(&setup.actions, child_end.get(), target),
                    std::system_category()};
        }
    }
    return {};
}

std::vector<char*> c_strings(const std::string* first, std::vector<std::string>::const_iterator begin,
                             std::vector<std::string>::const_iterator end) {
    std::vector<char*> out;
    if (first != nullptr) out.push_back(const_cast<char*>(first->c_str()));
    for (auto it = begin; it != end; ++it) out.push_back(const_cast<char*>(it->c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::error_code spawn(const Command& command, Child& child) {
    SpawnSetup setup;
    UniqueFd child_in, child_out, child_err;
    Child started;
    if (auto ec = plan_stream(setup, command.in, STDIN_FILENO, true, child_in, started.in)) return ec;
    if (auto ec = plan_stream(setup, command.out, STDOUT_FILENO, false, child_out, started.out)) return ec;
    if (auto ec = plan_stream(setup, command.err, STDERR_FILENO, false, child_err, started.err)) return ec;
    if (!command.cwd.empty()) {
        if (const int rc = posix_spawn_file_actions_addchdir_np(&setup.actions, command.cwd.c_str()); rc != 0) {
            return {rc, std::system_category()};
        }
    }
    // Descriptors that some library opened without close-on-exec stay ours.
    if (const int rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3); rc != 0) {
        return {rc, std::system_category()};
    }

    // The host ignores SIGPIPE and SIGXFSZ for itself; a command must see
    // the defaults, or a pipeline like `yes | head` would never end.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const auto argv = c_strings(&command.program, command.args.begin(), command.args.end());
    const auto envp = c_strings(nullptr, command.env.begin(), command.env.end());
    pid_t pid = 0;
    const int rc = command.search_path
                       ? posix_spawnp(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv.data(),
                                      envp.data())
                       : posix_spawn(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv.data(),
                                     envp.data());
    if (rc != 0) return {rc, std::system_category()};

    // The child is ours and not yet reaped, so its id cannot have been reused.
    const int pidfd = open_pidfd(pid);
    if (pidfd < 0) {
        const auto ec = last_error();
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return ec;
    }
    started.pid = pid;
    started.pidfd.reset(pidfd);
    child = std::move(started);
    return {};
}

std::error_code reap(int pidfd, bool wait, std::optional<ExitStatus>& status) {
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | (wait ? 0 : WNOHANG)) == 0) break;
        if (errno != EINTR) return last_error();
    }
    if (info.si_pid == 0) {
        status.reset();  // still running
        return {};
    }
    ExitStatus ended;
    if (info.si_code == CLD_EXITED) {
        ended.code = info.si_status;
    } else {
        ended.signal = info.si_status;
    }
    status = ended;
    return {};
}

void kill_tree(pid_t pid, int pidfd) {
    if (pid <= 1) return;
    ::kill(-pid, SIGKILL);
    if (pidfd >= 0) (void)signal_pidfd(pidfd, SIGKILL);
}

}  // namespace veltor_agent::platform::process
