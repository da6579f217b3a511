#include "veltor_agent/host/blocking.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "veltor_agent/platform/thread_name.hpp"

namespace veltor_agent {

// Shared by the pool and its threads, so that a thread let go by the pool's
// destructor still finds it.
struct BlockingPool::State {
    std::size_t max_threads = 1;
    std::chrono::milliseconds idle_limit{};
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    std::vector<std::thread> threads;
    std::vector<std::thread::id> finished;  // threads that ended on their own, not yet joined
    std::size_t alive = 0;
    std::size_t idle = 0;
    bool stopping = false;
};

namespace {

void work(const std::shared_ptr<BlockingPool::State>& state) {
    platform::name_this_thread("veltor-blocking");
    std::unique_lock lock(state->mutex);
    for (;;) {
        ++state->idle;
        const bool woken =
            state->wake.wait_for(lock, state->idle_limit, [&] { return state->stopping || !state->jobs.empty(); });
        --state->idle;
        if (state->stopping) break;
        if (!woken) {
            // Idle too long: this thread ends, and the next post joins it.
            state->finished.push_back(std::this_thread::get_id());
            break;
        }
        auto job = std::move(state->jobs.front());
        state->jobs.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // whatever the job held goes before the next wait
        lock.lock();
    }
    --state->alive;
}

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_limit)
    : state_(std::make_shared<State>()) {
    state_->max_threads = std::max<std::size_t>(1, max_threads);
    state_->idle_limit = idle_limit;
}

BlockingPool::~BlockingPool() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        state_->jobs.clear();
        threads.swap(state_->threads);
    }
    state_->wake.notify_all();
    for (auto& thread : threads) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();  // the job that let go of the pool runs on it
        } else {
            thread.join();
        }
    }
}

void BlockingPool::post(std::function<void()> job) {
    std::vector<std::thread> ended;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) return;
        state_->jobs.push_back(std::move(job));
        for (const auto id : state_->finished) {
            const auto found = std::find_if(state_->threads.begin(), state_->threads.end(),
                                            [id](const std::thread& t) { return t.get_id() == id; });
            if (found != state_->threads.end()) {
                ended.push_back(std::move(*found));
                state_->threads.erase(found);
            }
        }
        state_->finished.clear();
        if (state_->idle < state_->jobs.size() && state_->alive < state_->max_threads) {
            ++state_->alive;
            state_->threads.emplace_back([state = state_] { work(state); });
        }
    }
    state_->wake.notify_one();
    for (auto& thread : ended) thread.join();
}

std::size_t BlockingPool::threads() const {
    std::lock_guard lock(state_->mutex);
    return state_->alive;
}

}  // namespace veltor_agent
