// The host runtime: the threads that run the host task and its sessions, the
// pool for their blocking work, and the one host task that runs at a time.
// Both entry points (the headless host and the desktop shell) use it.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <optional>
#include <string>

#include "veltor_agent/host.hpp"
#include "veltor_agent/pipeline.hpp"
#include "veltor_agent/session.hpp"

namespace veltor_agent {

// Sets the process up for hosting sessions (the allocator); call it first
// thing in main, before any thread starts.
void prepare_host_process();

// What a host task is started with; a change of any of them is a restart.
struct HostSettings {
    std::string server_url;
    std::string device_id;
    std::string password;
    pipeline::PipelineConfig cfg;
};

// How a host task ended.
enum class TaskEnd {
    Cancelled,  // by cancel(), a restart or a stop signal
    Failed,     // it threw: a fault, logged
    Stopped,    // the runtime was stopped under it (a second stop signal)
};

class HostRuntime {
public:
    struct Options {
        // Threads that run tasks; 0 for one per core.
        unsigned workers = 0;
        // The channels of every session; the standard ones when empty.
        session::ChannelHandlers channels;
        // Tests shorten the task's periods and swap its session and
        // signalling connection for fakes; start_session is filled in with
        // real sessions on this runtime's pool when left empty.
        host::TaskOptions task;
    };

    HostRuntime();
    explicit HostRuntime(Options options);
    // Cancels the task, then stops the threads and the blocking pool.
    ~HostRuntime();
    HostRuntime(const HostRuntime&) = delete;
    HostRuntime& operator=(const HostRuntime&) = delete;

    // Cancels the task that runs, if any, and waits for its end; clears the
    // registered and in-session flags and the agent name; then starts a task
    // with `settings`. A restart with new settings is this call again.
    void start(HostSettings settings);

    // Cancels the task that runs, if any, and returns once it has ended and
    // dropped its connection and session; the status then shows neither a
    // registration nor a session. Not from the runtime's own threads.
    void cancel();

    // For callers that must not wait (a window's thread): these return at
    // once and clear the registered and in-session flags and the agent name.
    // abort() asks the task to stop; replace() does too and starts a task with
    // `settings` once the old one has ended, so two tasks never share the
    // state directory. A later replace() or abort() supersedes a start still
    // waiting for its turn.
    void abort();
    void replace(HostSettings settings);

    bool running() const;

    // Blocks until the task that runs (or the last one) has ended.
    TaskEnd wait();

    // SIGINT and SIGTERM cancel the task; a second one stops the runtime at
    // once, should the task hang. For the headless host, whose process ends
    // with its task.
    void stop_on_signals();

    boost::asio::any_io_executor executor() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace veltor_agent
