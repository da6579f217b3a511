// The one way values cross between threads and coroutines here: a channel
// (many senders, one receiver, bounded or not) and a one-shot value (set once,
// read by any number of receivers).
//
// Both ends of both kinds may live on any thread. Sending and setting never
// block. Receiving blocks a thread (optionally up to a deadline) or, with
// async_receive / async_wait, waits without holding one: the completion runs
// on the executor associated with the handler (an awaiting coroutine's own),
// never inside the call that made it ready, and an Asio cancellation of the
// operation (a cancellation slot bound to the handler, as co_spawn and
// parallel groups bind it) ends the wait with
// boost::asio::error::operation_aborted. Each end notices when the other side
// is gone: a receiver sees the end once every sender is gone, and a sender
// sees the channel closed once its receiver is.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace veltor {

using Clock = std::chrono::steady_clock;

namespace detail {

// A pending asynchronous wait that completes with (error_code, Args...).
template <typename... Args>
class PendingOp {
public:
    virtual ~PendingOp() = default;
    // Posts the completion to the handler's executor.
    virtual void complete(boost::system::error_code ec, Args... args) = 0;
};

// Keeps the handler's executor busy while the wait lasts, as Asio's own
// operations do.
template <typename Handler, typename... Args>
class HandlerOp final : public PendingOp<Args...> {
public:
    explicit HandlerOp(Handler handler)
        : work_(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))),
          handler_(std::move(handler)) {}

    void complete(boost::system::error_code ec, Args... args) override {
        auto executor = work_.get_executor();
        boost::asio::post(executor, [handler = std::move(handler_), ec, ... args = std::move(args)]() mutable {
            // The wait is over: a later cancellation must not reach it.
            boost::asio::get_associated_cancellation_slot(handler).clear();
            std::move(handler)(ec, std::move(args)...);
        });
        work_.reset();
    }

private:
    boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work_;
    Handler handler_;
};

// The parked waits of one state, by number, guarded by the state's mutex. A
// cancellation takes its wait out by number, so one that comes after the
// completion finds nothing.
template <typename... Args>
class ParkedOps {
public:
    using Op = std::unique_ptr<PendingOp<Args...>>;

    bool empty() const { return ops_.empty(); }

    std::uint64_t park(Op op) {
        ops_.emplace(++last_, std::move(op));
        return last_;
    }

    Op take(std::uint64_t number) {
        const auto it = ops_.find(number);
        if (it == ops_.end()) return nullptr;
        Op op = std::move(it->second);
        ops_.erase(it);
        return op;
    }

    Op take_oldest() { return ops_.empty() ? nullptr : take(ops_.begin()->first); }

    std::vector<Op> take_all() {
        std::vector<Op> all;
        for (auto& [number, op] : ops_) all.push_back(std::move(op));
        ops_.clear();
        return all;
    }

private:
    std::map<std::uint64_t, Op> ops_;
    std::uint64_t last_ = 0;
};

// Parks `handler` on `state` (whose mutex the caller holds) and binds the
// handler's cancellation slot, if it has one, to the state's cancel(number).
// A cancellation emitted meanwhile waits for the mutex and then finds the op.
template <typename State, typename Handler, typename... Args>
void park(const std::shared_ptr<State>& state, ParkedOps<Args...>& parked, Handler handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    const std::uint64_t number = parked.park(std::make_unique<HandlerOp<Handler, Args...>>(std::move(handler)));
    if (!slot.is_connected()) return;
    slot.assign([weak = std::weak_ptr<State>(state), number](boost::asio::cancellation_type) {
        if (const auto alive = weak.lock()) alive->cancel(number);
    });
}

}  // namespace detail

// ---- Channel -----------------------------------------------------------------

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

enum class SendResult {
    Sent,
    Full,    // a bounded channel holds its capacity; the item is dropped
    Closed,  // the receiver is gone or has closed the channel; the item is dropped
};

namespace detail {

template <typename T>
class ChannelState : public std::enable_shared_from_this<ChannelState<T>> {
public:
    explicit ChannelState(std::size_t capacity) : capacity_(capacity) {}

    void add_sender() {
        std::lock_guard lock(mutex_);
        ++senders_;
    }

    void drop_sender() {
        std::vector<typename Parked::Op> ended;
        {
            std::lock_guard lock(mutex_);
            if (--senders_ > 0) return;
            if (items_.empty()) ended = parked_.take_all();
            if (waker_) waker_();
        }
        ready_.notify_all();
        for (auto& op : ended) op->complete({}, std::nullopt);
    }

    SendResult try_send(T item) {
        typename Parked::Op waiting;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return SendResult::Closed;
            if (items_.size() >= capacity_) return SendResult::Full;
            waiting = parked_.take_oldest();
            if (!waiting) items_.push_back(std::move(item));
            // Under the lock, so that a receiver that clears its waker knows
            // that no call of the old one is still running afterwards.
            if (waker_) waker_();
        }
        if (waiting) {
            waiting->complete({}, std::move(item));
        } else {
            ready_.notify_one();
        }
        return SendResult::Sent;
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    bool full() const {
        std::lock_guard lock(mutex_);
        return items_.size() >= capacity_;
    }

    std::optional<T> try_receive() {
        std::lock_guard lock(mutex_);
        return pop();
    }

    std::optional<T> receive(std::optional<Clock::time_point> deadline) {
        std::unique_lock lock(mutex_);
        const auto has_news = [this] { return !items_.empty() || over(); };
        if (deadline) {
            ready_.wait_until(lock, *deadline, has_news);
        } else {
            ready_.wait(lock, has_news);
        }
        return pop();
    }

    bool ended() const {
        std::lock_guard lock(mutex_);
        return items_.empty() && over();
    }

    template <typename Handler>
    void async_receive(Handler handler) {
        std::optional<T> item;
        {
            std::lock_guard lock(mutex_);
            if (items_.empty() && !over()) {
                detail::park(this->shared_from_this(), parked_, std::move(handler));
                return;
            }
            item = pop();
        }
        HandlerOp<Handler, std::optional<T>>(std::move(handler)).complete({}, std::move(item));
    }

    void cancel(std::uint64_t number) {
        typename Parked::Op waiting;
        {
            std::lock_guard lock(mutex_);
            waiting = parked_.take(number);
        }
        if (waiting) waiting->complete(boost::asio::error::operation_aborted, std::nullopt);
    }

    // Refuses further items; the receiver still gets those already sent.
    void close() {
        std::vector<typename Parked::Op> ended;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            if (items_.empty()) ended = parked_.take_all();
        }
        ready_.notify_all();
        for (auto& op : ended) op->complete({}, std::nullopt);
    }

    void receiver_gone() {
        std::vector<typename Parked::Op> waiting;
        std::deque<T> dropped;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            dropped.swap(items_);
            waker_ = nullptr;
            waiting = parked_.take_all();
        }
        for (auto& op : waiting) op->complete(boost::asio::error::operation_aborted, std::nullopt);
    }

    void set_waker(std::function<void()> waker) {
        std::lock_guard lock(mutex_);
        waker_ = std::move(waker);
    }

private:
    using Parked = ParkedOps<std::optional<T>>;

    bool over() const { return closed_ || senders_ == 0; }

    std::optional<T> pop() {
        if (items_.empty()) return std::nullopt;
        std::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        return item;
    }

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    const std::size_t capacity_;
    std::deque<T> items_;
    std::size_t senders_ = 1;
    bool closed_ = false;
    Parked parked_;
    std::function<void()> waker_;
};

}  // namespace detail

template <typename T>
class Sender;
template <typename T>
class Receiver;

// A new channel holding at most `capacity` items: its first sender and its
// receiver.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity = kUnbounded) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

// A sending end. Copies share the channel; when the last copy is gone the
// receiver sees the end after the items still queued.
template <typename T>
class Sender {
public:
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) state_->add_sender();
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender& other) {
        if (this != &other) *this = Sender(other);
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { release(); }

    // Queues the item, or hands it straight to a waiting receive; never waits.
    SendResult try_send(T item) const { return state_->try_send(std::move(item)); }

    // Whether items are refused for good (the receiver closed the channel or is gone).
    bool closed() const { return state_->closed(); }

    // Whether the channel holds its capacity, so that an item sent now would
    // be refused as Full. Only senders fill it: for the one sender of a
    // channel a false answer holds until it sends.
    bool full() const { return state_->full(); }

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    void release() {
        if (state_) std::exchange(state_, nullptr)->drop_sender();
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

// The one receiving end. Destroying it closes the channel, drops what is
// queued and aborts a receive still waiting.
template <typename T>
class Receiver {
public:
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The oldest item, or nothing when none is queued.
    std::optional<T> try_receive() { return state_->try_receive(); }

    // The oldest item, waiting for one; nothing once the channel has ended
    // (closed or every sender gone, and empty).
    std::optional<T> receive() { return state_->receive(std::nullopt); }

    // The same, waiting at most until `deadline`; nothing also when it passes
    // first (ended() tells the two apart).
    std::optional<T> receive_until(Clock::time_point deadline) { return state_->receive(deadline); }
    std::optional<T> receive_for(Clock::duration timeout) { return state_->receive(Clock::now() + timeout); }

    // Closed, or every sender gone, and nothing left to receive.
    bool ended() const { return state_->ended(); }

    // Refuses further items; those already queued can still be received.
    void close() { state_->close(); }

    // Waits for the oldest item without holding a thread. Completes with
    // (error_code, std::optional<T>): the item; nothing once the channel has
    // ended; operation_aborted when the wait was cancelled or the receiver
    // destroyed. With use_awaitable a cancellation throws:
    //
    //     while (auto item = co_await receiver.async_receive(boost::asio::use_awaitable)) ...
    template <typename CompletionToken>
    auto async_receive(CompletionToken&& token) {
        return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code, std::optional<T>)>(
            [state = state_](auto handler) { state->async_receive(std::move(handler)); }, token);
    }

    // `waker` runs after every item sent and when the last sender goes, on
    // the sender's thread and under the channel's lock, so it must only hand
    // over (post) and never block or touch the channel. For a loop that polls
    // several sources with try_receive. An empty function removes it; once
    // replaced, the old waker is never called again.
    void set_waker(std::function<void()> waker) { state_->set_waker(std::move(waker)); }

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    void release() {
        if (state_) std::exchange(state_, nullptr)->receiver_gone();
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

// ---- One-shot value ------------------------------------------------------------

namespace detail {

template <typename T>
class OneShotState : public std::enable_shared_from_this<OneShotState<T>> {
public:
    void add_sender() {
        std::lock_guard lock(mutex_);
        ++senders_;
    }

    void drop_sender() {
        std::vector<typename Parked::Op> waiting;
        {
            std::lock_guard lock(mutex_);
            if (--senders_ > 0 || value_) return;
            ready_flag_.store(true);
            waiting = parked_.take_all();
        }
        changed_.notify_all();
        for (auto& op : waiting) op->complete({});
    }

    bool set(T value) {
        std::vector<typename Parked::Op> waiting;
        {
            std::lock_guard lock(mutex_);
            if (value_) return false;
            value_.emplace(std::move(value));
            ready_flag_.store(true);
            waiting = parked_.take_all();
        }
        changed_.notify_all();
        for (auto& op : waiting) op->complete({});
        return true;
    }

    bool ready() const { return ready_flag_.load(); }

    bool is_set() const {
        std::lock_guard lock(mutex_);
        return value_.has_value();
    }

    std::optional<T> value() const {
        std::lock_guard lock(mutex_);
        return taken_ ? std::nullopt : value_;
    }

    std::optional<T> take() {
        std::lock_guard lock(mutex_);
        if (!value_ || taken_) return std::nullopt;
        taken_ = true;
        return std::move(value_);
    }

    bool wait(std::optional<Clock::time_point> deadline) const {
        std::unique_lock lock(mutex_);
        const auto is_ready = [this] { return ready_flag_.load(); };
        if (!deadline) {
            changed_.wait(lock, is_ready);
            return true;
        }
        return changed_.wait_until(lock, *deadline, is_ready);
    }

    template <typename Handler>
    void async_wait(Handler handler) {
        {
            std::lock_guard lock(mutex_);
            if (!ready_flag_.load()) {
                detail::park(this->shared_from_this(), parked_, std::move(handler));
                return;
            }
        }
        HandlerOp<Handler>(std::move(handler)).complete({});
    }

    void cancel(std::uint64_t number) {
        typename Parked::Op waiting;
        {
            std::lock_guard lock(mutex_);
            waiting = parked_.take(number);
        }
        if (waiting) waiting->complete(boost::asio::error::operation_aborted);
    }

private:
    using Parked = ParkedOps<>;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    // Set or abandoned; readable without the lock, for polling loops.
    std::atomic<bool> ready_flag_{false};
    std::optional<T> value_;
    bool taken_ = false;
    std::size_t senders_ = 1;
    Parked parked_;
};

}  // namespace detail

template <typename T>
class OneShotSender;
template <typename T>
class OneShotReceiver;

// A new one-shot value, not yet set: its first sender and first receiver.
template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

// Sets the value once, from any thread. Copies share it; when the last copy
// is gone without setting it, the receivers see it abandoned.
template <typename T>
class OneShotSender {
public:
    OneShotSender(const OneShotSender& other) : state_(other.state_) {
        if (state_) state_->add_sender();
    }
    OneShotSender(OneShotSender&& other) noexcept = default;
    OneShotSender& operator=(const OneShotSender& other) {
        if (this != &other) *this = OneShotSender(other);
        return *this;
    }
    OneShotSender& operator=(OneShotSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneShotSender() { release(); }

    // Sets the value and wakes every waiter; true for the call that set it,
    // false when it was already set.
    bool set(T value) const { return state_->set(std::move(value)); }
    bool is_set() const { return state_->is_set(); }

    // Another receiver of the same value.
    OneShotReceiver<T> subscribe() const { return OneShotReceiver<T>(state_); }

private:
    friend std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot<T>();
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
    void release() {
        if (state_) std::exchange(state_, nullptr)->drop_sender();
    }
    std::shared_ptr<detail::OneShotState<T>> state_;
};

// Reads the value, waits for it, or learns that it was abandoned. Copies
// share it.
template <typename T>
class OneShotReceiver {
public:
    // Set, or abandoned by every sender: nothing will change any more. One
    // atomic load; cheap enough to poll.
    bool ready() const { return state_->ready(); }
    bool is_set() const { return state_->is_set(); }
    bool abandoned() const { return ready() && !is_set(); }

    // A copy of the value once set (nothing after take()).
    std::optional<T> value() const { return state_->value(); }
    // Moves the value out, for the one receiver that consumes it.
    std::optional<T> take() { return state_->take(); }

    // Waits until ready(); the timed forms give whether it became ready in time.
    void wait() const { (void)state_->wait(std::nullopt); }
    bool wait_until(Clock::time_point deadline) const { return state_->wait(deadline); }
    bool wait_for(Clock::duration timeout) const { return state_->wait(Clock::now() + timeout); }

    // Waits until ready() without holding a thread. Completes with an
    // error_code: success, or operation_aborted when the wait was cancelled.
    template <typename CompletionToken>
    auto async_wait(CompletionToken&& token) const {
        return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
            [state = state_](auto handler) { state->async_wait(std::move(handler)); }, token);
    }

private:
    friend class OneShotSender<T>;
    friend std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot<T>();
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::OneShotState<T>> state_;
};

// A flag that its owner sets once and the threads sharing it poll or wait
// on, as a stop signal: both ends of a one_shot<bool> in one object.
class Signal {
public:
    Signal() : Signal(one_shot<bool>()) {}
    void set() const { (void)sender_.set(true); }
    bool is_set() const { return receiver_.ready(); }
    // Whether the flag is set by the deadline (at once when it already is).
    bool wait_until(Clock::time_point deadline) const { return receiver_.wait_until(deadline); }
    bool wait_for(Clock::duration timeout) const { return receiver_.wait_for(timeout); }

private:
    explicit Signal(std::pair<OneShotSender<bool>, OneShotReceiver<bool>> ends)
        : sender_(std::move(ends.first)), receiver_(std::move(ends.second)) {}
    const OneShotSender<bool> sender_;
    const OneShotReceiver<bool> receiver_;
};

}  // namespace veltor
