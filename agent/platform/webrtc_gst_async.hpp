// GStreamer's promises and the stack's blocking shutdown as Asio awaitables,
// so that the peer connection's coroutines never block the caller's thread
// and always resume on the caller's executor.
#pragma once

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "veltor_agent/platform/thread_name.hpp"
#include "webrtc_gst_internal.hpp"

namespace veltor_agent::platform::webrtc {

namespace asio = boost::asio;

// Completes one Asio handler from a GstPromise: when the stack replies, or
// with an error when it drops the promise unanswered. The handler runs on its
// own executor, never on the stack's thread.
template <typename Handler>
class PromiseWaiter {
public:
    using PromiseOutcome = veltor::Result<PromiseReply>;

    explicit PromiseWaiter(Handler handler)
        : handler_(std::move(handler)), work_(asio::make_work_guard(asio::get_associated_executor(handler_))) {}

    static GstPromise* new_promise(Handler handler) {
        auto* waiter = new PromiseWaiter(std::move(handler));
        return gst_promise_new_with_change_func(&PromiseWaiter::changed, waiter, &PromiseWaiter::destroyed);
    }

private:
    static void changed(GstPromise* promise, gpointer data) {
        static_cast<PromiseWaiter*>(data)->complete(outcome_of(promise));
    }
    static void destroyed(gpointer data) {
        auto* self = static_cast<PromiseWaiter*>(data);
        self->complete(veltor::Error("the WebRTC stack dropped the request"));
        delete self;
    }

    static PromiseOutcome outcome_of(GstPromise* promise) {
        if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
            return veltor::Error("the WebRTC stack interrupted the request");
        }
        const GstStructure* reply = gst_promise_get_reply(promise);
        if (reply == nullptr) return PromiseReply();
        if (gst_structure_has_field(reply, "error")) {
            GError* raw = nullptr;
            gst_structure_get(reply, "error", G_TYPE_ERROR, &raw, nullptr);
            const GErrorPtr error(raw);
            return veltor::Error(error ? error->message : "the WebRTC stack reported an error");
        }
        return PromiseReply(gst_structure_copy(reply), gst_structure_free);
    }

    void complete(PromiseOutcome outcome) {
        if (done_.exchange(true)) return;
        auto executor = work_.get_executor();
        asio::post(executor, [handler = std::move(handler_), outcome = std::move(outcome)]() mutable {
            std::move(handler)(std::move(outcome));
        });
        work_.reset();
    }

    Handler handler_;
    asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
    std::atomic<bool> done_{false};
};

// Emits an action signal that takes a promise, and resumes with its reply.
// Plain functions rather than coroutines, and their results awaited from
// named variables: g++ 12 may destroy a temporary of a co_await expression twice.
template <typename Emit>
asio::awaitable<veltor::Result<PromiseReply>> await_promise(Emit emit) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(veltor::Result<PromiseReply>)>(
        [emit = std::move(emit)](auto handler) {
            GstPromise* promise = PromiseWaiter<decltype(handler)>::new_promise(std::move(handler));
            emit(promise);
            gst_promise_unref(promise);
        },
        asio::use_awaitable);
}

// Runs `work` on a new thread of its own and resumes on the caller's executor
// once it has finished; the thread is joined there.
template <typename Work>
asio::awaitable<void> run_on_own_thread(std::string_view name, Work work) {
    struct Job {
        std::mutex started;
        std::thread thread;
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [name, work = std::move(work)](auto handler) mutable {
            auto job = std::make_shared<Job>();
            auto work_guard = asio::make_work_guard(asio::get_associated_executor(handler));
            // Held until job->thread is assigned, so that the completion's join
            // never sees an empty thread object.
            std::unique_lock assigning(job->started);
            job->thread = std::thread([name = std::string(name), job, work = std::move(work),
                                       handler = std::move(handler), work_guard = std::move(work_guard)]() mutable {
                name_this_thread(name);
                work();
                { std::lock_guard assigned(job->started); }
                asio::post(work_guard.get_executor(), [job, handler = std::move(handler)]() mutable {
                    job->thread.join();
                    std::move(handler)();
                });
            });
        },
        asio::use_awaitable);
}
}  // namespace veltor_agent::platform::webrtc
