// Threads for work that blocks: file-system calls, reads of files that may be
// slow. A job starts at once on an idle thread or, when every thread is busy,
// on a new one (up to a cap), so that one slow job never holds up another;
// threads that stay idle for a while end.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace veltor_agent {

class BlockingPool {
public:
    // At most `max_threads` run at once; a thread idle for `idle_limit` ends.
    explicit BlockingPool(std::size_t max_threads = 64,
                          std::chrono::milliseconds idle_limit = std::chrono::seconds(10));
    // Waits for the jobs that run; jobs not yet begun are dropped. A job may
    // hold the last reference to the pool: its own thread is then let go
    // instead of joined, and ends once the job returns.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    void post(std::function<void()> job);

    // Threads alive now, for tests.
    std::size_t threads() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Runs `fn` on `pool` and resumes the calling coroutine on its own executor
// with the result; std::nullopt when `fn` threw. `fn` is owned by the job, so
// it must own (or share) everything it touches.
template <typename F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> run_blocking(BlockingPool& pool, F fn) {
    namespace asio = boost::asio;
    using R = std::invoke_result_t<F&>;
    struct Job {
        F fn;
        std::optional<R> result;
    };
    auto job = std::make_shared<Job>(Job{std::move(fn), std::nullopt});
    // Every awaitable below is named first: g++ 12 can destroy a temporary
    // that owns something twice when it stands beside a co_await.
    auto initiation = [&pool, job](auto handler) {
        // The caller's executor must not run out of work while the job is away.
        auto resume =
            asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
        pool.post([job, waiting, resume = std::move(resume)] {
            try {
                job->result.emplace(job->fn());
            } catch (...) {
                // The caller learns of it through the empty result.
            }
            asio::post(resume, [waiting] { (*waiting)(); });
        });
    };
    auto finished = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiation),
                                                                                 asio::use_awaitable);
    co_await std::move(finished);
    co_return std::move(job->result);
}

}  // namespace veltor_agent
