// The host runtime: the threads that run the host task and its sessions, the
// pool for their blocking work, and the one host task that runs at a time.
// Both entry points (the headless host and the desktop shell) use it.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <optional>
#include <string>

#include "veltor_agent/host/host.hpp"
#include "veltor_agent/session/pipeline.hpp"
#include "veltor_agent/session/session.hpp"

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

class HostRuntime;

// A host task that HostRuntime::start started. Destroying the handle cancels
// the task.
class HostTask {
public:
    virtual ~HostTask() = default;
    // Asks the task this handle started to stop and returns at once: the
    // task drops its connection and session on the runtime's threads. Clears
    // the registered and in-session flags and the agent name while that task
    // is the current one; does nothing once a later start has replaced it.
    virtual void cancel() = 0;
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
    // Cancels the task, waits for its end, then stops the threads and the
    // blocking pool.
    ~HostRuntime();
    HostRuntime(const HostRuntime&) = delete;
    HostRuntime& operator=(const HostRuntime&) = delete;

    // Starts a host task with `settings` and returns at once. A task still
    // running is cancelled, and the new one begins once it has ended, so that
    // two tasks never share the state directory; a start still waiting for
    // its turn is superseded. Clears the registered and in-session flags and
    // the agent name. A restart with new settings is this call again.
    std::unique_ptr<HostTask> start(HostSettings settings);

    // Whether a task runs (or is still ending before the next one begins).
    bool running() const;

    // Blocks until no task runs or waits to run; says how the last one
    // ended. Not from the runtime's own threads.
    TaskEnd wait();

    // SIGINT and SIGTERM cancel the task; a second one stops the runtime at
    // once, should the task hang. For the headless host, whose process ends
    // with its task.
    void stop_on_signals();

    boost::asio::any_io_executor executor() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace veltor_agent
