// How the host task notices that it was aborted, for every part of it that
// waits: the event loop, admission and the signalling client.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace veltor_agent::host::detail {

// An abort of the task reaches it as terminal cancellation of the operation
// it is waiting for, which then completes with an error like any other. This
// turns the abort into unwinding, so that the task stops there instead of
// treating the abort as a lost connection.
inline boost::asio::awaitable<void> stop_if_aborted() {
    const boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
}

}  // namespace veltor_agent::host::detail
