// "screenshot", "clip_get" and "clip_set". This host has no screenshot or
// clipboard service for the control channel yet: each answers the failure of
// a host without the facility, never a made-up success.
#include "ctl/ops.hpp"

namespace veltor_agent::ctl {

namespace asio = boost::asio;

asio::awaitable<Reply> screenshot(CtxRef, RequestRef) {
    co_return fail("unsupported", "screenshots are not supported on this host");
}

asio::awaitable<Reply> clip_get(CtxRef, RequestRef) {
    co_return fail("clipboard", "The selected clipboard is not supported with the current system configuration.");
}

asio::awaitable<Reply> clip_set(CtxRef, RequestRef) {
    co_return fail("clipboard", "The selected clipboard is not supported with the current system configuration.");
}

}  // namespace veltor_agent::ctl
