// A data channel without a peer connection, for the suites of the channels'
// handlers: the test delivers the peer's messages, opens and closes the
// channel and lets go of its handlers as the stack would, and reads what the
// handler sent. Handlers run on the calling thread, one at a time, as the
// stack's do.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/data_channel.hpp"

namespace veltor_test {

class FakeDataChannel final : public veltor_agent::platform::webrtc::DataChannel {
public:
    using DataMessage = veltor_agent::platform::webrtc::DataMessage;

    // One message the handler sent; `text` tells send_text() from send().
    struct Sent {
        std::vector<std::uint8_t> bytes;
        bool text = false;
        std::string str() const { return std::string(bytes.begin(), bytes.end()); }
        bool operator==(const Sent&) const = default;
    };

    explicit FakeDataChannel(std::string label = "fake") : label_(std::move(label)) {}

    const std::string& label() const override { return label_; }
    bool is_open() const override {
        std::lock_guard lock(mutex_);
        return open_;
    }

    void on_message(std::function<void(DataMessage)> handler) override { set(message_, std::move(handler)); }
    void on_open(std::function<void()> handler) override { set(open_handler_, std::move(handler)); }
    void on_close(std::function<void()> handler) override { set(close_handler_, std::move(handler)); }

    veltor::Status send(std::span<const std::uint8_t> bytes) override {
        return record(Sent{{bytes.begin(), bytes.end()}, false});
    }
    veltor::Status send_text(std::string_view text) override { return record(Sent{{text.begin(), text.end()}, true}); }

    // The peer's side.
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        call(open_handler_);
    }
    void deliver(std::span<const std::uint8_t> bytes) { deliver_message(DataMessage{{bytes.begin(), bytes.end()}, false}); }
    void deliver_text(std::string_view text) { deliver_message(DataMessage{{text.begin(), text.end()}, true}); }
    // The peer closes the channel: the close handler runs once, if it was open.
    void close() {
        {
            std::lock_guard lock(mutex_);
            if (!open_) return;
            open_ = false;
        }
        call(close_handler_);
    }
    // Lets go of every handler, and with it of what the handler holds, as
    // the peer connection does when it is closed (after close()).
    void drop_handlers() {
        std::function<void(DataMessage)> message;
        std::function<void()> opened;
        std::function<void()> closed;
        std::lock_guard calls(calling_);
        std::lock_guard lock(mutex_);
        message.swap(message_);
        opened.swap(open_handler_);
        closed.swap(close_handler_);
    }

    // Whether a message handler is installed: without one, what the peer
    // sends is dropped as it arrives.
    bool listening() const {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(message_);
    }

    // Sends fail from now on, as they do on a channel the stack refuses.
    void refuse_sends() {
        std::lock_guard lock(mutex_);
        refusing_ = true;
    }

    // What the channel took, in order.
    std::vector<Sent> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    // Calls of send() and send_text(), refused ones included.
    std::size_t send_calls() const {
        std::lock_guard lock(mutex_);
        return send_calls_;
    }

    // Waits until `done` holds for what was sent (tried at once and after
    // every send); false when it does not within `timeout`.
    template <typename Pred>
    bool wait_sent(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return sent_changed_.wait_for(lock, timeout, [&] { return done(sent_); });
    }

private:
    template <typename Handler>
    void set(Handler& slot, Handler handler) {
        std::lock_guard lock(mutex_);
        slot = std::move(handler);
    }

    template <typename... Args>
    void call(const std::function<void(Args...)>& slot, Args... args) {
        std::lock_guard calls(calling_);
        std::function<void(Args...)> handler;
        {
            std::lock_guard lock(mutex_);
            handler = slot;
        }
        if (handler) handler(std::move(args)...);
    }

    void deliver_message(DataMessage message) { call(message_, std::move(message)); }

    veltor::Status record(Sent sent) {
        std::lock_guard lock(mutex_);
        ++send_calls_;
        if (refusing_) return veltor::Error("the data channel did not take the message");
        if (!open_) return veltor::Error("the data channel is not open");
        sent_.push_back(std::move(sent));
        sent_changed_.notify_all();
        return {};
    }

    const std::string label_;
    // Held while a handler runs, so that handlers run one at a time and none
    // is let go of while it runs.
    std::mutex calling_;
    mutable std::mutex mutex_;
    mutable std::condition_variable sent_changed_;
    bool open_ = false;
    bool refusing_ = false;
    std::function<void(DataMessage)> message_;
    std::function<void()> open_handler_;
    std::function<void()> close_handler_;
    std::vector<Sent> sent_;
    std::size_t send_calls_ = 0;
};

}  // namespace veltor_test
