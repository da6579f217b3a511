// Waiting in a coroutine for the first of several events: a timer, a one-shot,
// a child process's descriptor, whatever completes an Asio operation.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <tuple>
#include <utility>

namespace veltor {

// Starts the operations, given deferred (`timer.async_wait(boost::asio::deferred)`),
// and completes once one of them has: the others are cancelled and waited
// for, so nothing of theirs runs after this returns. Gives the position of the
// one that completed first, from 0. The operations' own results are dropped;
// the caller reads what it needs from their objects.
//
// Cancelling must leave an operation's object as it was: a timer, a one-shot
// or a descriptor wait may take part, a read of a WebSocket or TLS stream may
// not (cancelling that closes the stream). A cancellation of the wait itself
// cancels every operation; the position is then whichever ended first, so a
// caller that can be aborted checks for that before trusting it.
template <typename... Ops>
boost::asio::awaitable<std::size_t> first_of(Ops... ops) {
    static_assert(sizeof...(Ops) >= 2, "a wait for the first of one operation is that operation");
    // Named, and awaited in a statement of its own: g++ 12 may destroy a
    // temporary that owns resources twice when it sits beside a co_await.
    auto waiting = boost::asio::experimental::make_parallel_group(std::move(ops)...)
                       .async_wait(boost::asio::experimental::wait_for_one(),
                                   boost::asio::as_tuple(boost::asio::use_awaitable));
    const auto results = co_await std::move(waiting);
    co_return std::get<0>(results)[0];
}

}  // namespace veltor
