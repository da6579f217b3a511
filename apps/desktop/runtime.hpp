// The shell's side of the host runtime: the host task and the commands that
// run as tasks share the runtime's threads.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <mutex>

#include "state.hpp"
#include "veltor_agent/runtime.hpp"

namespace veltor_desktop {

class Runtime {
public:
    explicit Runtime(unsigned threads);
    // The host task with the options of this build (host_task_options.hpp)
    // or of a test's fakes.
    explicit Runtime(veltor_agent::HostRuntime::Options options);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::any_io_executor executor() const { return host_.executor(); }

    // Starts the host task with `args`, cancelling the one before. Neither
    // waits: the new task begins once the old one has ended. The handle
    // cancels the task it started; once a later start has replaced that task,
    // the handle does nothing.
    std::unique_ptr<HostTask> start_host_task(HostTaskArgs args);

private:
    class Handle;

    veltor_agent::HostRuntime host_;
    std::mutex mutex_;
    std::uint64_t generation_ = 0;  // under mutex_: the latest start
};

inline std::unique_ptr<HostTask> spawn_host_task(Runtime& runtime, HostTaskArgs args) {
    return runtime.start_host_task(std::move(args));
}

}  // namespace veltor_desktop
