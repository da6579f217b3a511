// Running a child process from a request task: collecting its output with a
// bounded head and tail, and waiting for it through its pidfd without
// holding a thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "veltor_agent/platform/process.hpp"

namespace veltor_agent::ctl {

// The output of one stream of a command: its first kHeadBytes, the most
// recent kTailBytes after those, and how many bytes came in all.
class Capture {
public:
    static constexpr std::size_t kHeadBytes = 131072;
    static constexpr std::size_t kTailBytes = 393216;

    void add(std::span<const char> bytes);

    struct Rendered {
        std::string text;  // valid UTF-8
        bool truncated = false;
    };
    // Head and tail as text; when bytes were dropped between them, a line
    // "[... N bytes omitted ...]" stands between the two.
    Rendered render() const;

    std::uint64_t total() const { return total_; }

private:
    std::string tail_bytes() const;

    std::string head_;
    std::string tail_;        // a ring once it is full
    std::size_t tail_start_ = 0;  // the oldest byte of a full ring
    std::uint64_t total_ = 0;
};

// Counts the readers of one command still at work; wait() resumes when they
// are all done or at the deadline, whichever comes first. Used on one strand.
class ReadersDone {
public:
    ReadersDone(boost::asio::any_io_executor executor, int readers);
    void one_done();
    boost::asio::awaitable<void> wait(std::chrono::steady_clock::duration limit);

private:
    int remaining_;
    boost::asio::steady_timer wake_;
};

// Reads `stream` into `capture` in reads of up to 16,384 bytes until end of
// file or an error (which is ignored), then tells `done`.
boost::asio::awaitable<void> drain(boost::asio::posix::stream_descriptor stream, std::shared_ptr<Capture> capture,
                                   std::shared_ptr<ReadersDone> done);

// A started child as a request task sees it. Until it has been reaped, its
// destruction kills and reaps it, so that an abandoned request leaves no
// process behind.
class RunningChild {
public:
    RunningChild(boost::asio::any_io_executor executor, platform::process::Child child);
    ~RunningChild();
    RunningChild(const RunningChild&) = delete;
    RunningChild& operator=(const RunningChild&) = delete;

    pid_t pid() const { return pid_; }
    boost::asio::posix::stream_descriptor& pidfd() { return pidfd_; }
    platform::process::Child& streams() { return streams_; }

    // Waits for the child to end and reaps it.
    boost::asio::awaitable<std::error_code> wait(std::optional<platform::process::ExitStatus>& status);
    void kill_tree();

private:
    pid_t pid_;
    boost::asio::posix::stream_descriptor pidfd_;
    platform::process::Child streams_;  // the pipes not yet handed out
    bool reaped_ = false;
};

// This process's environment as "NAME=value" entries.
std::vector<std::string> host_environment();

}  // namespace veltor_agent::ctl
