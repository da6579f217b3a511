#include "veltor_agent/platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string_view>

#include "veltor/fs.hpp"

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

// A bound on the processes one kill looks for below a command: each is held
// by a descriptor until the signals are sent, and a command forking without
// end must not hold the caller in the walk. Its group signal does not
// depend on the walk.
constexpr std::size_t kMaxDescendants = 256;

// A process found below a command, held by its pidfd so that a signal
// cannot reach another process that later gets the same id.
struct Descendant {
    pid_t pid = 0;
    UniqueFd pidfd;
};

bool still_running(int pidfd) {
    pollfd ready{pidfd, POLLIN, 0};
    return ::poll(&ready, 1, 0) == 0;
}

// The ids in the children lists of every thread of `pid`.
std::vector<pid_t> listed_children(pid_t pid) {
    std::vector<pid_t> children;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* listing = ::opendir(tasks.c_str());
    if (listing == nullptr) return children;
    while (const dirent* entry = ::readdir(listing)) {
        if (entry->d_name[0] == '.') continue;
        const auto text = veltor::fs::read(tasks / entry->d_name / "children");
        if (!text) continue;
        const char* at = text->data();
        const char* const end = at + text->size();
        while (at < end) {
            pid_t child = 0;
            const auto [next, error] = std::from_chars(at, end, child);
            if (error == std::errc()) children.push_back(child);
            at = next == end ? end : next + 1;  // past the separating space
        }
    }
    ::closedir(listing);
    return children;
}

// The parent's id from /proc/<pid>/stat, where it follows the state after
// the command name in parentheses (which may itself hold parentheses).
pid_t parent_of(pid_t pid) {
    const auto stat = veltor::fs::read("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return 0;
    const auto name_end = stat->rfind(')');
    if (name_end == std::string::npos || name_end + 4 >= stat->size()) return 0;
    pid_t parent = 0;
    std::from_chars(stat->data() + name_end + 4, stat->data() + stat->size(), parent);
    return parent;
}

void add_children(pid_t parent, int parent_pidfd, std::vector<Descendant>& found) {
    for (const pid_t child : listed_children(parent)) {
        if (found.size() >= kMaxDescendants) return;
        UniqueFd pidfd(open_pidfd(child));
        // A parent that still runs still owns its id, so a process naming
        // that id as its parent after we hold it is really its child.
        if (pidfd && parent_of(child) == parent && still_running(parent_pidfd)) {
            found.push_back({child, std::move(pidfd)});
        }
    }
}

// Every process below `root` that can be found through /proc's children
// lists, breadth first.
std::vector<Descendant> descendants(pid_t root, int root_pidfd) {
    std::vector<Descendant> found;
    add_children(root, root_pidfd, found);
    for (std::size_t i = 0; i < found.size() && found.size() < kMaxDescendants; ++i) {
        add_children(found[i].pid, found[i].pidfd.get(), found);
    }
    return found;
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
    // A group of its own, numbered by the child's id, lets one signal reach
    // everything the command starts in turn.
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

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
    // Looked for before any signal: the children of a process that dies move
    // to init, out of this tree.
    const auto below = pidfd >= 0 ? descendants(pid, pidfd) : std::vector<Descendant>{};
    ::kill(-pid, SIGKILL);
    for (const auto& process : below) (void)signal_pidfd(process.pidfd.get(), SIGKILL);
    if (pidfd >= 0) (void)signal_pidfd(pidfd, SIGKILL);
}

}  // namespace veltor_agent::platform::process
