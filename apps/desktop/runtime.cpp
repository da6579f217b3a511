#include "runtime.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <exception>

#include "platform/thread_name.hpp"
#include "veltor/log.hpp"
#include "veltor_agent/host.hpp"

namespace veltor_desktop {
namespace {

namespace asio = boost::asio;

// The cancellation signal is not thread-safe: it is only touched on the
// task's strand, and the task's completion keeps it alive until then.
struct TaskControl {
    explicit TaskControl(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
    bool ended = false;
};

class SpawnedHostTask final : public HostTask {
public:
    explicit SpawnedHostTask(std::shared_ptr<TaskControl> control) : control_(std::move(control)) {}
    ~SpawnedHostTask() override { cancel(); }

    void cancel() override {
        if (!control_) return;
        // The strand is copied before the handle gives up its control.
        const auto strand = control_->strand;
        asio::post(strand, [control = std::move(control_)] {
            if (!control->ended) control->signal.emit(asio::cancellation_type::terminal);
        });
    }

private:
    std::shared_ptr<TaskControl> control_;
};

void log_end(const std::exception_ptr& error) {
    const auto log = veltor::log::get("veltor_desktop::runtime");
    if (!error) return log->info("host task ended");
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) return log->info("host task cancelled");
        log->error("host task failed: {}", e.what());
    } catch (const std::exception& e) {
        log->error("host task failed: {}", e.what());
    }
}

}  // namespace

Runtime::Runtime(unsigned threads) : io_(static_cast<int>(threads)), work_(io_.get_executor()) {
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
        threads_.emplace_back([this] {
            veltor_agent::platform::name_this_thread("veltor-runtime");
            io_.run();
        });
    }
}

Runtime::~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
}

std::unique_ptr<HostTask> spawn_host_task(Runtime& runtime, HostTaskArgs args) {
    auto control = std::make_shared<TaskControl>(asio::make_strand(runtime.executor()));
    asio::co_spawn(control->strand,
                   veltor_agent::host::run_forever(std::move(args.server_url), std::move(args.device_id),
                                                   std::move(args.password), args.cfg),
                   asio::bind_cancellation_slot(control->signal.slot(), [control](std::exception_ptr error) {
                       control->ended = true;
                       log_end(error);
                   }));
    return std::make_unique<SpawnedHostTask>(std::move(control));
}

}  // namespace veltor_desktop
