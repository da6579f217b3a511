#include "sync/pump.hpp"

#include <algorithm>
#include <utility>

#include "platform/thread_name.hpp"

namespace veltor_agent::sync {
namespace {

std::uint32_t chunk_id(const std::vector<std::uint8_t>& bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}

}  // namespace

Pump::Pump(Handlers handlers, std::size_t window) : handlers_(std::move(handlers)), window_(window) {
    thread_ = std::thread([this] {
        platform::name_this_thread("veltor-sync");
        run();
    });
}

Pump::~Pump() {
    close();
    thread_.join();
}

void Pump::push(platform::webrtc::DataMessage message) {
    {
        std::lock_guard lock(mutex_);
        if (closing_) return;
        const bool chunk = !message.text && message.bytes.size() >= 5;
        if (chunk && queued_bytes_ + message.bytes.size() > window_) {
            const std::uint32_t id = chunk_id(message.bytes);
            if (overrun_.insert(id).second) queue_.push_back(Item{{}, id});
        } else {
            queued_bytes_ += message.bytes.size();
            queue_.push_back(Item{std::move(message), std::nullopt});
        }
    }
    wake_.notify_one();
}

void Pump::close() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        queue_.clear();
        queued_bytes_ = 0;
    }
    wake_.notify_one();
}

void Pump::run() {
    const std::string why = "writing fell more than " + std::to_string(window_) + " bytes behind the data received";
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        if (closing_) break;
        Item item = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        if (item.overrun) {
            handlers_.overrun(*item.overrun, why);
        } else {
            handlers_.message(item.message);
        }
        lock.lock();
        if (item.overrun) {
            overrun_.erase(*item.overrun);
        } else {
            queued_bytes_ -= std::min(queued_bytes_, item.message.bytes.size());
        }
    }
    lock.unlock();
    handlers_.closed();
}

}  // namespace veltor_agent::sync
