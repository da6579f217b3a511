// Watches processes that a test's command starts in turn: a command tells
// the test a process id on a pipe or a FIFO, and the test waits on a pidfd
// for that process to end, so no test sleeps for a fixed time.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace veltor_test {

// The first line that arrives on `fd` (non-blocking or not), read as a
// process id; nothing when no whole line comes within `limit`.
inline std::optional<pid_t> read_pid_line(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::string line;
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char buffer[64];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return std::nullopt;
        if (n > 0) line.append(buffer, static_cast<std::size_t>(n));
    }
    try {
        return static_cast<pid_t>(std::stol(line));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A FIFO that a command writes a process id into (`echo $! > path`).
class PidFifo {
public:
    explicit PidFifo(std::filesystem::path path) : path_(std::move(path)) {
        ::mkfifo(path_.c_str(), 0600);
        // Not blocking on the open; the read waits for the writer's line.
        fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ~PidFifo() {
        if (fd_ >= 0) ::close(fd_);
        ::unlink(path_.c_str());
    }
    PidFifo(const PidFifo&) = delete;
    PidFifo& operator=(const PidFifo&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::optional<pid_t> read_pid() const { return read_pid_line(fd_); }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

// Whether process `pid` has ended (a zombie counts) within `limit`, waited
// for through a pidfd. A process already gone ends at once; one still
// running at the limit is killed through the same pidfd, so that a failing
// test leaves nothing behind and never signals a reused process id.
inline bool ends_within(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
    if (pidfd < 0) return errno == ESRCH;
    pollfd ended{pidfd, POLLIN, 0};
    const bool done = ::poll(&ended, 1, static_cast<int>(limit.count())) == 1;
    if (!done) (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0U);
    ::close(pidfd);
    return done;
}

}  // namespace veltor_test
