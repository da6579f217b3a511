#include "veltor_agent/host/runtime.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/memory.hpp"
#include "veltor/log.hpp"
#include "veltor_agent/host/blocking.hpp"
#include "veltor_agent/platform/thread_name.hpp"
#include "veltor_agent/session/channels.hpp"

namespace veltor_agent {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> logger() { return veltor::log::get("veltor_agent::runtime"); }

using Strand = asio::strand<asio::io_context::executor_type>;

// One host task: what it starts with, how to abort it, and how it ended once
// it has.
struct TaskRecord {
    TaskRecord(Strand s, HostSettings with) : strand(std::move(s)), settings(std::move(with)) {}
    // The task's top frame runs here; its abort is emitted here too, never
    // beside it.
    const Strand strand;
    std::optional<HostSettings> settings;  // taken when the task is launched
    asio::cancellation_signal abort;
    bool aborted = false;        // on the strand
    bool started = false;        // on the strand: the task's frame has begun
    bool done = false;           // on the strand: the task's frame has ended
    std::optional<TaskEnd> end;  // under Impl::mutex
};

// The task only ends when it is aborted; anything else that ends it is a fault.
TaskEnd how_it_ended(const std::exception_ptr& error) {
    if (!error) return TaskEnd::Cancelled;
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) return TaskEnd::Cancelled;
        logger()->error("host task failed: {}", e.what());
    } catch (const std::exception& e) {
        logger()->error("host task failed: {}", e.what());
    } catch (...) {
        logger()->error("host task failed");
    }
    return TaskEnd::Failed;
}

// Nothing is registered or in session once the task that kept these is gone,
// and a new task starts from there.
void clear_task_status() {
    host::REGISTERED.store(false, std::memory_order_release);
    host::IN_SESSION.store(false, std::memory_order_release);
    host::set_agent_session(std::nullopt);
}

// Once per task, and only while it runs: the signal's slot belongs to the
// task's frame, which is gone once the task has ended. An abort that comes
// before the frame has begun is left for the frame to find (see guarded()).
void abort_task(const std::shared_ptr<TaskRecord>& task) {
    asio::dispatch(task->strand, [task] {
        if (task->aborted || task->done) return;
        task->aborted = true;
        if (task->started) task->abort.emit(asio::cancellation_type::terminal);
    });
}

// The task's top frame. Asio's frame around a spawned coroutine awaits once
// more on its way out unless the coroutine has suspended, and with the
// cancellation already emitted that await throws where nothing catches it,
// which ends the process. So the abort is only emitted once this frame has
// begun (on the strand, like the abort, so nothing comes between this and
// the task's first suspension), and an abort that came before ends it here.
asio::awaitable<void> guarded(std::shared_ptr<TaskRecord> record, asio::awaitable<void> task) {
    record->started = true;
    if (record->aborted) co_return;
    co_await std::move(task);
}

}  // namespace

void prepare_host_process() { platform::configure_allocator_for_sessions(); }

struct HostRuntime::Impl {
    explicit Impl(Options opts)
        : options(std::move(opts)),
          io(static_cast<int>(options.workers)),
          work(asio::make_work_guard(io)),
          pool(std::make_shared<BlockingPool>()) {
        if (options.channels.empty()) options.channels = session::standard_channels();
        if (!options.task.start_session) {
            options.task.start_session = session::starter(options.channels, {io.get_executor(), pool});
        }
    }

    Options options;
    // Declared before the pool, so that the pool (whose jobs resume tasks
    // here) goes first.
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::shared_ptr<BlockingPool> pool;
    std::vector<std::thread> threads;

    std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<TaskRecord> current;  // under mutex: the task that runs, or the last one
    std::shared_ptr<TaskRecord> next;     // under mutex: starts once `current` has ended
    bool stopped = false;                 // under mutex: the threads have left the loop

    std::optional<asio::signal_set> signals;
    // A stop signal came: a task started afterwards is aborted at once.
    std::atomic<bool> stopping_on_signal{false};
    std::optional<Strand> signal_strand;

    void run_threads() {
        threads.reserve(options.workers);
        for (unsigned i = 0; i < options.workers; ++i) {
            threads.emplace_back([this] {
                platform::name_this_thread("veltor-runtime");
                io.run();
                std::lock_guard lock(mutex);
                stopped = true;
                changed.notify_all();
            });
        }
    }

    std::shared_ptr<TaskRecord> task() {
        std::lock_guard lock(mutex);
        return current;
    }

    // Under `mutex`.
    bool current_runs() const { return current && !current->end && !stopped; }

    // Takes a start that has not begun out of line; it ends as cancelled.
    // Under `mutex`.
    void drop_next() {
        if (!next) return;
        next->end = TaskEnd::Cancelled;
        next.reset();
        changed.notify_all();
    }

    // Makes `record` the current task when none runs, else the next one,
    // in the same hold of `mutex`, so that two callers can never both start
    // one. Returns the task that must end first, if any.
    std::shared_ptr<TaskRecord> enqueue(const std::shared_ptr<TaskRecord>& record) {
        std::lock_guard lock(mutex);
        if (!current_runs()) {
            current = record;
            return nullptr;
        }
        drop_next();
        next = record;
        return current;
    }

    // Starts the task of `record` with the settings it holds.
    void launch(const std::shared_ptr<TaskRecord>& record) {
        HostSettings settings = std::move(*record->settings);
        record->settings.reset();
        auto running = host::run_forever(std::move(settings.server_url), std::move(settings.device_id),
                                         std::move(settings.password), settings.cfg, options.task);
        asio::co_spawn(record->strand, guarded(record, std::move(running)),
                       asio::bind_cancellation_slot(record->abort.slot(), [this, record](std::exception_ptr error) {
                           record->done = true;
                           ended(record, how_it_ended(error));
                       }));
        if (stopping_on_signal.load()) abort_task(record);
    }

    // A task has ended; a start that waited for it goes now.
    void ended(const std::shared_ptr<TaskRecord>& record, TaskEnd end) {
        std::shared_ptr<TaskRecord> successor;
        {
            std::lock_guard lock(mutex);
            record->end = end;
            if (current != record) return changed.notify_all();
            successor = std::exchange(next, nullptr);
            if (successor) current = successor;
            changed.notify_all();
        }
        // What the task set on its way out stays behind it.
        clear_task_status();
        if (successor) launch(successor);
    }

    // A handle's cancel: only its own task, and only while no later start
    // has replaced it.
    void cancel(const std::shared_ptr<TaskRecord>& record) {
        {
            std::lock_guard lock(mutex);
            if (next == record) {
                drop_next();
            } else if (current != record || next || !current_runs()) {
                return;
            }
        }
        abort_task(record);
        clear_task_status();
    }

    void wait_for_signal() {
        signals->async_wait(asio::bind_executor(*signal_strand, [this](const boost::system::error_code& ec,
                                                                       int signal) {
            if (ec) return;
            if (!stopping_on_signal.exchange(true)) {
                logger()->info("stopping on {}", ::strsignal(signal));
                if (auto running = task()) abort_task(running);
                wait_for_signal();
                return;
            }
            logger()->warn("stopping at once on a second {}", ::strsignal(signal));
            io.stop();
        }));
    }
};

namespace {

class Handle final : public HostTask {
public:
    Handle(std::weak_ptr<HostRuntime::Impl> runtime, std::shared_ptr<TaskRecord> record)
        : runtime_(std::move(runtime)), record_(std::move(record)) {}
    ~Handle() override { cancel(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    void cancel() override {
        auto record = std::exchange(record_, nullptr);
        if (!record) return;
        if (auto runtime = runtime_.lock()) runtime->cancel(record);
    }

private:
    std::weak_ptr<HostRuntime::Impl> runtime_;
    std::shared_ptr<TaskRecord> record_;
};

}  // namespace

HostRuntime::HostRuntime() : HostRuntime(Options{}) {}

HostRuntime::HostRuntime(Options options) {
    if (options.workers == 0) options.workers = std::max(1U, std::thread::hardware_concurrency());
    impl_ = std::make_shared<Impl>(std::move(options));
    impl_->run_threads();
}

HostRuntime::~HostRuntime() {
    std::shared_ptr<TaskRecord> running;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->drop_next();
        if (impl_->current_runs()) running = impl_->current;
    }
    if (running) {
        abort_task(running);
        std::unique_lock lock(impl_->mutex);
        impl_->changed.wait(lock, [&] { return running->end.has_value() || impl_->stopped; });
    }
    clear_task_status();
    // Whatever the dropped session still has in flight ends with the runtime.
    impl_->work.reset();
    impl_->io.stop();
    for (auto& thread : impl_->threads) thread.join();
}

std::unique_ptr<HostTask> HostRuntime::start(HostSettings settings) {
    auto record = std::make_shared<TaskRecord>(asio::make_strand(impl_->io), std::move(settings));
    const auto first_to_end = impl_->enqueue(record);
    clear_task_status();
    // The old task's end starts the new one.
    if (first_to_end) abort_task(first_to_end);
    else impl_->launch(record);
    return std::make_unique<Handle>(impl_, record);
}

bool HostRuntime::running() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->current_runs();
}

TaskEnd HostRuntime::wait() {
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait(lock, [&] { return impl_->stopped || (!impl_->next && !impl_->current_runs()); });
    if (!impl_->current) return TaskEnd::Cancelled;
    return impl_->current->end.value_or(TaskEnd::Stopped);
}

void HostRuntime::stop_on_signals() {
    if (impl_->signals) return;
    impl_->signal_strand.emplace(asio::make_strand(impl_->io));
    impl_->signals.emplace(impl_->io, SIGINT, SIGTERM);
    asio::dispatch(*impl_->signal_strand, [impl = impl_.get()] { impl->wait_for_signal(); });
}

asio::any_io_executor HostRuntime::executor() const { return impl_->io.get_executor(); }

}  // namespace veltor_agent
