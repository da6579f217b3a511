// veltora-host: the host task without the desktop shell, for development and
// tests. Configured by the environment and "--test-pattern" like the shell's
// host task; logs to standard output; stops on SIGINT or SIGTERM.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/memory.hpp"
#include "platform/thread_name.hpp"
#include "veltor/log.hpp"
#include "veltor_agent/auth.hpp"
#include "veltor_agent/files.hpp"
#include "veltor_agent/host.hpp"
#include "veltor_agent/ice.hpp"
#include "veltor_agent/pipeline.hpp"
#include "veltor_agent/state_dir.hpp"

namespace asio = boost::asio;
namespace host = veltor_agent::host;

namespace {

// Ends the host task on the first stop signal and, should that hang, the
// whole runtime on the second.
class StopOnSignals {
public:
    StopOnSignals(asio::io_context& io, asio::strand<asio::io_context::executor_type> strand,
                  asio::cancellation_signal& abort_task)
        : io_(io), strand_(std::move(strand)), abort_task_(abort_task), signals_(io, SIGINT, SIGTERM) {
        wait();
    }

    // Called on the strand once the task has ended.
    void task_ended() { signals_.cancel(); }

private:
    void wait() {
        signals_.async_wait(asio::bind_executor(strand_, [this](const boost::system::error_code& ec, int signal) {
            if (ec) return;
            const auto log = veltor::log::get("veltora_host");
            if (!aborting_) {
                log->info("stopping on {}", ::strsignal(signal));
                aborting_ = true;
                abort_task_.emit(asio::cancellation_type::terminal);
                wait();
                return;
            }
            log->warn("stopping at once on a second {}", ::strsignal(signal));
            io_.stop();
        }));
    }

    asio::io_context& io_;
    asio::strand<asio::io_context::executor_type> strand_;
    asio::cancellation_signal& abort_task_;
    asio::signal_set signals_;
    bool aborting_ = false;
};

// The task only ends when it is aborted; anything else that ends it is a fault.
bool aborted_as_asked(const std::exception_ptr& error) {
    if (!error) return true;
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) return true;
        veltor::log::get("veltora_host")->error("host task failed: {}", e.what());
    } catch (const std::exception& e) {
        veltor::log::get("veltora_host")->error("host task failed: {}", e.what());
    }
    return false;
}

}  // namespace

int main() {
    veltor_agent::platform::configure_allocator_for_sessions();
    veltor::log::init_from_env();
    const auto log = veltor::log::get("veltora_host");

    // Every piece of state below tolerates a missing directory, so a host
    // whose identity and password come from the environment still runs.
    const auto dir = veltor_agent::state_dir();
    if (const auto made = veltor_agent::files::create_dirs(dir); !made) {
        log->warn("could not create the state directory {}: {}", veltor_agent::files::lossy_text(dir),
                  made.error().full());
    }
    std::string device_id = host::device_id();
    host::set_current_device_id(device_id);
    std::string password = veltor_agent::auth::load_or_create_password();
    const auto cfg = veltor_agent::pipeline::PipelineConfig::from_env();

    // The operator's own terminal is the one place where the password is shown:
    // whoever connects needs both values.
    std::cout << "Veltora host\n  device id: " << device_id << "\n  password:  " << password << "\n" << std::flush;

    const unsigned workers = std::max(1U, std::thread::hardware_concurrency());
    asio::io_context io(static_cast<int>(workers));
    const auto strand = asio::make_strand(io);
    asio::cancellation_signal abort_task;
    StopOnSignals stop(io, strand, abort_task);

    bool clean_end = false;
    asio::co_spawn(strand, host::run_forever(veltor_agent::session::server_url(), std::move(device_id),
                                             std::move(password), cfg),
                   asio::bind_cancellation_slot(abort_task.slot(), [&](std::exception_ptr error) {
                       clean_end = aborted_as_asked(error);
                       stop.task_ended();
                       // Whatever the dropped session still has in flight ends
                       // with the process.
                       io.stop();
                   }));

    std::vector<std::thread> pool;
    pool.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
        pool.emplace_back([&io] {
            veltor_agent::platform::name_this_thread("veltor-runtime");
            io.run();
        });
    }
    for (auto& thread : pool) thread.join();
    log->info("stopped");
    return clean_end ? EXIT_SUCCESS : EXIT_FAILURE;
}
