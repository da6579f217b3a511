// The messages of one "sync" channel on their way to their handler: the
// stack's thread only queues them, and a thread of the channel's own
// ("veltor-sync") handles them one after another, in order, so that file
// work never holds up the stack.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "platform/data_channel.hpp"
#include "veltor/channel.hpp"

namespace veltor_agent::sync {

class Pump {
public:
    struct Handlers {
        // One message, handled to completion.
        std::function<void(const platform::webrtc::DataMessage& message)> message;
        // The chunks of upload `id` arrive faster than they are handled.
        std::function<void(std::uint32_t id, const std::string& why)> overrun;
        // Last, once the pump has stopped.
        std::function<void()> closed;
    };

    // A chunk that would take the bytes waiting past `window` is not kept:
    // its upload is failed through `overrun` instead, after the messages
    // queued before it.
    Pump(Handlers handlers, std::size_t window);
    // Closes the pump and waits for its thread.
    ~Pump();
    Pump(const Pump&) = delete;
    Pump& operator=(const Pump&) = delete;

    // Never waits for a message to be handled.
    void push(platform::webrtc::DataMessage message);

    // Drops what waits and stops after the message in hand; `closed` follows.
    void close();

private:
    struct Item {
        platform::webrtc::DataMessage message;
        std::optional<std::uint32_t> overrun;
    };

    Pump(Handlers handlers, std::size_t window, std::pair<veltor::Sender<Item>, veltor::Receiver<Item>> queue);
    void run();

    const Handlers handlers_;
    const std::size_t window_;
    veltor::Sender<Item> sender_;
    veltor::Receiver<Item> receiver_;
    std::mutex mutex_;  // guards the two below
    std::size_t queued_bytes_ = 0;
    std::set<std::uint32_t> overrun_;  // uploads whose failure is on its way
    std::atomic<bool> closing_{false};
    std::thread thread_;
};

}  // namespace veltor_agent::sync
