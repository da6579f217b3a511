// One data channel of a peer connection as a channel's handler uses it: its
// label and state, messages both ways and its opening and closing. The WebRTC
// stack implements it (webrtc.hpp); the tests hand handlers a fake.
//
// Handlers run on the stack's own threads. They must only hand work over
// (post, queue, set a flag) and never block. Handlers of one kind are called
// one at a time, in order. The peer connection lets go of every handler when
// it is closed.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "veltor/error.hpp"

namespace veltor_agent::platform::webrtc {

// One data-channel message. The payload is the same whether the peer sent it
// as text or as bytes; `text` tells which.
struct DataMessage {
    std::vector<std::uint8_t> bytes;
    bool text = false;
};

class DataChannel {
public:
    virtual ~DataChannel() = default;

    virtual const std::string& label() const = 0;
    virtual bool is_open() const = 0;

    virtual void on_message(std::function<void(DataMessage)> handler) = 0;
    virtual void on_open(std::function<void()> handler) = 0;
    // Once, after the channel was open: when the peer closes it or when the
    // peer connection is closed (then on the closing thread).
    virtual void on_close(std::function<void()> handler) = 0;

    // Queues one message. Fails, and sends nothing, when the channel is not
    // open or the message is over the peer's limit.
    virtual veltor::Status send(std::span<const std::uint8_t> bytes) = 0;
    virtual veltor::Status send_text(std::string_view text) = 0;
};

}  // namespace veltor_agent::platform::webrtc
