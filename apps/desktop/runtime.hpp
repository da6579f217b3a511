// The shared multi-threaded asynchronous runtime of the shell: the host task
// and the commands that run as tasks live on it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <memory>
#include <thread>
#include <vector>

#include "state.hpp"

namespace veltor_desktop {

class Runtime {
public:
    explicit Runtime(unsigned threads);
    // Stops the runtime and joins its threads; whatever still runs on it is
    // dropped.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::any_io_executor executor() { return io_.get_executor(); }
    boost::asio::io_context& context() { return io_; }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// Spawns host::run_forever with `args` on its own strand of `runtime`. The
// returned handle cancels it by terminal cancellation, which unwinds every
// resource the task holds.
std::unique_ptr<HostTask> spawn_host_task(Runtime& runtime, HostTaskArgs args);

}  // namespace veltor_desktop
