// Peer connections dropped without close(): each is shut down on a thread of
// its own, and a runtime can be made to wait for those threads before it goes.
#include <boost/asio/execution_context.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "veltor_agent/platform/thread_name.hpp"
#include "webrtc_gst_internal.hpp"

namespace veltor_agent::platform::webrtc {

namespace asio = boost::asio;

namespace {

// The teardowns of peer connections dropped without close(). Each runs on a
// thread of its own, since the last owner may be one of the stack's threads,
// where stopping the stack would wait for itself. The threads are kept, not
// detached: a teardown lets go of the handlers, which hold the strands and
// timers of the runtime that started the session, so the runtime must be able
// to wait for it before it goes; at the latest the process waits at exit.
class Teardowns {
public:
    static Teardowns& instance() {
        static Teardowns teardowns;
        return teardowns;
    }

    ~Teardowns() { wait_all(); }

    void start(std::shared_ptr<PeerConnection::Impl> impl) {
        std::lock_guard lock(mutex_);
        join_finished_locked();
        ++running_;
        threads_.emplace_back([this, impl = std::move(impl)]() mutable {
            name_this_thread("webrtc-teardown");
            impl->teardown();
            impl.reset();  // the last reference: frees the stack here, not in the waiter
            {
                std::lock_guard done(mutex_);
                finished_.push_back(std::this_thread::get_id());
                --running_;
            }
            idle_.notify_all();
        });
    }

    // Returns once no teardown is running and every teardown thread is joined.
    void wait_all() {
        std::vector<std::thread> threads;
        {
            std::unique_lock lock(mutex_);
            idle_.wait(lock, [this] { return running_ == 0; });
            threads.swap(threads_);
            finished_.clear();
        }
        for (auto& thread : threads) thread.join();
    }

private:
    Teardowns() = default;

    void join_finished_locked() {
        for (const std::thread::id id : finished_) {
            const auto found = std::find_if(threads_.begin(), threads_.end(),
                                            [id](const std::thread& thread) { return thread.get_id() == id; });
            if (found == threads_.end()) continue;
            found->join();  // it has said it is done: only its return is left
            threads_.erase(found);
        }
        finished_.clear();
    }

    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t running_ = 0;
    std::vector<std::thread> threads_;
    std::vector<std::thread::id> finished_;
};

// Ties the teardowns to one runtime: the runtime's shutdown, and its
// destruction, wait for them. Its shutdown comes before that of every service
// registered earlier, the strands' among them; teardowns begun later, by
// coroutines that the runtime destroys unfinished, are waited for before any
// older service is destroyed.
class TeardownGuard final : public asio::execution_context::service {
public:
    using key_type = TeardownGuard;
    static inline asio::execution_context::id id;

    explicit TeardownGuard(asio::execution_context& context) : service(context) {}
    ~TeardownGuard() override { Teardowns::instance().wait_all(); }

private:
    void shutdown() override { Teardowns::instance().wait_all(); }
};

}  // namespace

void tie_teardowns_to(asio::execution_context& runtime) { (void)asio::use_service<TeardownGuard>(runtime); }

PeerConnection::~PeerConnection() {
    if (!impl_ || !impl_->begin_close()) return;
    Teardowns::instance().start(std::move(impl_));
}

}  // namespace veltor_agent::platform::webrtc
