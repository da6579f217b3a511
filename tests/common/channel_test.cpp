#include "veltor/channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace veltor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Generous: only a broken wake-up would ever use it up.
constexpr auto kPatience = 10s;

// ---- Channel, from threads ---------------------------------------------------

TEST(Channel, DeliversInOrderAndRefusesBeyondItsCapacity) {
    auto [tx, rx] = channel<int>(3);
    EXPECT_EQ(tx.try_send(1), SendResult::Sent);
    EXPECT_EQ(tx.try_send(2), SendResult::Sent);
    EXPECT_EQ(tx.try_send(3), SendResult::Sent);
    EXPECT_EQ(tx.try_send(4), SendResult::Full);
    EXPECT_EQ(rx.try_receive(), 1);
    EXPECT_EQ(tx.try_send(5), SendResult::Sent) << "taking one makes room for one";
    EXPECT_EQ(rx.receive(), 2);
    EXPECT_EQ(rx.receive(), 3);
    EXPECT_EQ(rx.receive(), 5);
    EXPECT_EQ(rx.try_receive(), std::nullopt);
    EXPECT_FALSE(rx.ended());
}

TEST(Channel, EndsForTheReceiverOnceEverySenderIsGoneAndItIsDrained) {
    auto [tx, rx] = channel<std::string>();
    {
        const Sender<std::string> copy = tx;
        EXPECT_EQ(copy.try_send("from the copy"), SendResult::Sent);
    }
    EXPECT_EQ(tx.try_send("last"), SendResult::Sent);
    EXPECT_FALSE(rx.ended()) << "one sender is left";
    { const auto gone = std::move(tx); }
    EXPECT_FALSE(rx.ended()) << "items are still queued";
    EXPECT_EQ(rx.receive(), "from the copy");
    EXPECT_EQ(rx.receive(), "last");
    EXPECT_EQ(rx.receive(), std::nullopt);
    EXPECT_TRUE(rx.ended());
}

TEST(Channel, ClosingRefusesNewItemsButDeliversQueuedOnes) {
    auto [tx, rx] = channel<int>();
    ASSERT_EQ(tx.try_send(7), SendResult::Sent);
    rx.close();
    EXPECT_TRUE(tx.closed());
    EXPECT_EQ(tx.try_send(8), SendResult::Closed);
    EXPECT_FALSE(rx.ended());
    EXPECT_EQ(rx.receive(), 7);
    EXPECT_EQ(rx.receive(), std::nullopt);
    EXPECT_TRUE(rx.ended());
}

TEST(Channel, AGoneReceiverDropsWhatWasQueuedAndRefusesMore) {
    auto item = std::make_shared<int>(1);
    auto [tx, rx] = channel<std::shared_ptr<int>>();
    ASSERT_EQ(tx.try_send(item), SendResult::Sent);
    EXPECT_EQ(item.use_count(), 2);
    { const auto gone = std::move(rx); }
    EXPECT_EQ(item.use_count(), 1) << "the queued copy is released with the receiver";
    EXPECT_TRUE(tx.closed());
    EXPECT_EQ(tx.try_send(item), SendResult::Closed);
    EXPECT_EQ(item.use_count(), 1);
}

TEST(Channel, ABlockingReceiveWakesForAnItemAndForTheLastSendersEnd) {
    auto [tx, rx] = channel<int>();
    std::thread producer([sender = std::move(tx)]() mutable {
        std::this_thread::sleep_for(20ms);
        (void)sender.try_send(42);
        std::this_thread::sleep_for(20ms);
        // The sender goes with the thread.
    });
    EXPECT_EQ(rx.receive_for(kPatience), 42);
    const auto before = Clock::now();
    EXPECT_EQ(rx.receive_for(kPatience), std::nullopt);
    EXPECT_LT(Clock::now() - before, kPatience / 2) << "woken by the sender's end, not by the deadline";
    EXPECT_TRUE(rx.ended());
    producer.join();
}

TEST(Channel, AReceiveWithADeadlineGivesUpWithoutEndingTheChannel) {
    auto [tx, rx] = channel<int>();
    const auto start = Clock::now();
    EXPECT_EQ(rx.receive_for(30ms), std::nullopt);
    EXPECT_GE(Clock::now() - start, 30ms);
    EXPECT_FALSE(rx.ended());
    ASSERT_EQ(tx.try_send(1), SendResult::Sent);
    EXPECT_EQ(rx.receive_until(Clock::now()), 1) << "a queued item is taken even when the deadline has passed";
}

TEST(Channel, ManyProducersLoseNothingAndKeepEachOnesOrder) {
    constexpr int kProducers = 8;
    constexpr int kEach = 5000;
    auto [tx, rx] = channel<std::pair<int, int>>();
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([p, sender = tx] {
            for (int i = 0; i < kEach; ++i) ASSERT_EQ(sender.try_send({p, i}), SendResult::Sent);
        });
    }
    { const auto original = std::move(tx); }
    std::vector<int> next(kProducers, 0);
    int received = 0;
    while (auto item = rx.receive()) {
        ASSERT_EQ(item->second, next[item->first]) << "producer " << item->first;
        ++next[item->first];
        ++received;
    }
    EXPECT_EQ(received, kProducers * kEach);
    for (auto& producer : producers) producer.join();
}

TEST(Channel, TheWakerHearsEverySendAndTheEndUntilItIsRemoved) {
    auto [tx, rx] = channel<int>();
    int woken = 0;
    rx.set_waker([&woken] { ++woken; });
    (void)tx.try_send(1);
    (void)tx.try_send(2);
    EXPECT_EQ(woken, 2);
    Sender<int> second = tx;
    { const auto gone = std::move(tx); }
    EXPECT_EQ(woken, 2) << "a sender is left";
    { const auto gone = std::move(second); }
    EXPECT_EQ(woken, 3) << "the last sender's end";
    rx.set_waker(nullptr);
    EXPECT_EQ(rx.try_receive(), 1);
    EXPECT_EQ(woken, 3);
}

// ---- Channel, from coroutines ------------------------------------------------

// Runs `body` as a coroutine on a strand of a two-thread io_context and
// returns once it has finished.
template <typename Body>
void run_on_strand(Body body) {
    asio::io_context io(2);
    auto strand = asio::make_strand(io);
    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(strand, body(strand), [&](std::exception_ptr e) {
        failure = e;
        done = true;
    });
    std::thread second([&io] { io.run(); });
    io.run();
    second.join();
    ASSERT_TRUE(done);
    if (failure) std::rethrow_exception(failure);
}

using Strand = asio::strand<asio::io_context::executor_type>;

TEST(Channel, AnAsyncReceiveResumesOnTheAwaitingCoroutinesExecutor) {
    auto [tx, rx] = channel<int>();
    std::thread producer;
    run_on_strand([&](Strand strand) -> asio::awaitable<void> {
        producer = std::thread([sender = std::move(tx)] {
            std::this_thread::sleep_for(20ms);
            (void)sender.try_send(5);
            std::this_thread::sleep_for(20ms);
        });
        auto first = co_await rx.async_receive(asio::use_awaitable);
        EXPECT_EQ(first, 5);
        EXPECT_TRUE(strand.running_in_this_thread());
        auto end = co_await rx.async_receive(asio::use_awaitable);
        EXPECT_EQ(end, std::nullopt) << "the producer's sender went with its thread";
        EXPECT_TRUE(strand.running_in_this_thread());
    });
    producer.join();
}

TEST(Channel, AnAsyncReceiveNeverCompletesInsideTheSend) {
    auto [tx, rx] = channel<int>();
    std::atomic<bool> sending{false};
    std::atomic<bool> completed_while_sending{false};
    run_on_strand([&](Strand strand) -> asio::awaitable<void> {
        asio::post(strand, [&, sender = tx] {
            sending = true;
            (void)sender.try_send(1);
            sending = false;
        });
        auto item = co_await rx.async_receive(asio::use_awaitable);
        completed_while_sending = sending.load();
        EXPECT_EQ(item, 1);
        co_return;
    });
    EXPECT_FALSE(completed_while_sending);
}

TEST(Channel, ACancelledAsyncReceiveEndsAndTakesNothing) {
    auto [tx, rx] = channel<int>();
    run_on_strand([&](Strand strand) -> asio::awaitable<void> {
        asio::cancellation_signal cancel;
        std::optional<boost::system::error_code> outcome;
        rx.async_receive(asio::bind_cancellation_slot(
            cancel.slot(), asio::bind_executor(strand, [&](boost::system::error_code ec, std::optional<int> item) {
                outcome = ec;
                EXPECT_EQ(item, std::nullopt);
            })));
        cancel.emit(asio::cancellation_type::terminal);
        // The completion is posted; let it run.
        asio::steady_timer pause(strand, 20ms);
        co_await pause.async_wait(asio::use_awaitable);
        EXPECT_EQ(outcome, asio::error::operation_aborted);
        // What is sent after the cancellation waits for the next receive.
        EXPECT_EQ(tx.try_send(9), SendResult::Sent);
        auto item = co_await rx.async_receive(asio::use_awaitable);
        EXPECT_EQ(item, 9);
        // A second cancellation, after the completion, finds nothing to end.
        cancel.emit(asio::cancellation_type::terminal);
    });
}

// ---- One-shot value ------------------------------------------------------------

TEST(OneShot, IsSetOnceAndSeenByEveryReceiver) {
    auto [tx, rx] = one_shot<std::string>();
    const OneShotReceiver<std::string> other = rx;
    const OneShotReceiver<std::string> late = tx.subscribe();
    EXPECT_FALSE(rx.ready());
    EXPECT_EQ(rx.value(), std::nullopt);
    EXPECT_TRUE(tx.set("first"));
    EXPECT_FALSE(tx.set("second")) << "only the first value counts";
    for (const OneShotReceiver<std::string>* receiver : {&std::as_const(rx), &other, &late}) {
        EXPECT_TRUE(receiver->ready());
        EXPECT_TRUE(receiver->is_set());
        EXPECT_FALSE(receiver->abandoned());
        EXPECT_EQ(receiver->value(), "first");
    }
    EXPECT_EQ(rx.take(), "first");
    EXPECT_EQ(rx.take(), std::nullopt) << "taken once";
}

TEST(OneShot, IsAbandonedWhenEverySenderGoesWithoutSettingIt) {
    auto [tx, rx] = one_shot<bool>();
    OneShotSender<bool> copy = tx;
    { const auto gone = std::move(tx); }
    EXPECT_FALSE(rx.ready()) << "a sender is left";
    std::thread last([sender = std::move(copy)] { std::this_thread::sleep_for(20ms); });
    EXPECT_TRUE(rx.wait_for(kPatience));
    EXPECT_TRUE(rx.abandoned());
    EXPECT_EQ(rx.value(), std::nullopt);
    last.join();

    auto [set_tx, set_rx] = one_shot<bool>();
    ASSERT_TRUE(set_tx.set(true));
    { const auto gone = std::move(set_tx); }
    EXPECT_FALSE(set_rx.abandoned()) << "a value set before the senders went stays";
    EXPECT_EQ(set_rx.value(), true);
}

TEST(OneShot, WaitsWithADeadlineOrUntilSetFromAnotherThread) {
    auto [tx, rx] = one_shot<int>();
    const auto start = Clock::now();
    EXPECT_FALSE(rx.wait_for(30ms));
    EXPECT_GE(Clock::now() - start, 30ms);
    std::thread setter([sender = tx] {
        std::this_thread::sleep_for(20ms);
        (void)sender.set(3);
    });
    EXPECT_TRUE(rx.wait_until(Clock::now() + kPatience));
    EXPECT_EQ(rx.value(), 3);
    setter.join();
}

TEST(OneShot, AsyncWaitsWakeTogetherAndACancelledOneEndsAlone) {
    auto [tx, rx] = one_shot<bool>();
    run_on_strand([&](Strand strand) -> asio::awaitable<void> {
        asio::cancellation_signal cancel;
        std::optional<boost::system::error_code> cancelled;
        rx.async_wait(asio::bind_cancellation_slot(
            cancel.slot(), asio::bind_executor(strand, [&](boost::system::error_code ec) { cancelled = ec; })));
        int woken = 0;
        for (int i = 0; i < 3; ++i) {
            rx.async_wait(asio::bind_executor(strand, [&](boost::system::error_code ec) {
                EXPECT_FALSE(ec);
                ++woken;
            }));
        }
        cancel.emit(asio::cancellation_type::terminal);
        std::thread setter([sender = std::move(tx)] { (void)sender.set(true); });
        setter.join();
        asio::steady_timer pause(strand, 50ms);
        co_await pause.async_wait(asio::use_awaitable);
        EXPECT_EQ(cancelled, asio::error::operation_aborted);
        EXPECT_EQ(woken, 3);
        // Once ready, a wait completes at once, still on this executor.
        co_await rx.async_wait(asio::use_awaitable);
        EXPECT_TRUE(strand.running_in_this_thread());
    });
}

TEST(Signal, AStoppableWaitEndsWhenTheFlagIsSetFromAnotherThread) {
    const Signal stop;
    EXPECT_FALSE(stop.is_set());
    EXPECT_FALSE(stop.wait_for(20ms)) << "a periodic wait that is not stopped runs its full time";
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(20ms);
        stop.set();
    });
    const auto before = Clock::now();
    EXPECT_TRUE(stop.wait_until(Clock::now() + kPatience));
    EXPECT_LT(Clock::now() - before, kPatience / 2);
    stopper.join();
    EXPECT_TRUE(stop.is_set());
    EXPECT_TRUE(stop.wait_for(0ms)) << "once set, every later wait ends at once";
}

}  // namespace
}  // namespace veltor
