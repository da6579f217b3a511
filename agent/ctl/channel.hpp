// The "ctl" channel's message handler and the request task it starts for
// every complete request.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "ctl/context.hpp"
#include "ctl/frames.hpp"

namespace veltor_agent::ctl {

// The checks that precede every operation (credential still valid, known
// operation, scope held), the operation, and its reply object. Never fails.
boost::asio::awaitable<Json> dispatch(CtxRef ctx, RequestRef request);

// Parses `bytes`, dispatches the request and sends the reply for `id`.
boost::asio::awaitable<void> serve(CtxRef ctx, std::uint32_t id, std::string bytes);

// One call per incoming message, in arrival order: reassembles requests and
// starts one detached request task per complete request on the runtime.
// Frames are binary messages: a text message is refused with a reply on its
// id (0 when it is too short to hold one), since the data channel hands text
// over cut at its first NUL byte and the flag byte 0 is one. Copies share
// the channel's pending requests.
class MessageHandler {
public:
    explicit MessageHandler(CtxRef ctx);
    void operator()(std::span<const std::uint8_t> message, bool text = false) const;

private:
    CtxRef ctx_;
    std::shared_ptr<Reassembler> pending_;
};

// The host itself must survive what commands and writes run into: a write to
// a pipe whose reader is gone (SIGPIPE) and a write past the file-size limit
// (SIGXFSZ) fail with an error instead of ending the process. Children get
// the default dispositions back. Idempotent.
void ignore_write_signals();

}  // namespace veltor_agent::ctl
