#include "sync/pump.hpp"

#include <algorithm>
#include <utility>

#include "veltor_agent/platform/thread_name.hpp"

namespace veltor_agent::sync {
namespace {

std::uint32_t chunk_id(const std::vector<std::uint8_t>& bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}

}  // namespace

Pump::Pump(Handlers handlers, std::size_t window) : Pump(std::move(handlers), window, veltor::channel<Item>()) {}

Pump::Pump(Handlers handlers, std::size_t window, std::pair<veltor::Sender<Item>, veltor::Receiver<Item>> queue)
    : handlers_(std::move(handlers)),
      window_(window),
      sender_(std::move(queue.first)),
      receiver_(std::move(queue.second)) {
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
    if (closing_.load()) return;
    const bool chunk = !message.text && message.bytes.size() >= 5;
    std::unique_lock lock(mutex_);
    if (chunk && queued_bytes_ + message.bytes.size() > window_) {
        const std::uint32_t id = chunk_id(message.bytes);
        if (!overrun_.insert(id).second) return;
        lock.unlock();
        (void)sender_.try_send(Item{{}, id});
        return;
    }
    queued_bytes_ += message.bytes.size();
    lock.unlock();
    (void)sender_.try_send(Item{std::move(message), std::nullopt});
}

void Pump::close() {
    // What is still queued goes with the receiving end when the thread ends.
    closing_.store(true);
    receiver_.close();
}

void Pump::run() {
    const std::string why = "writing fell more than " + std::to_string(window_) + " bytes behind the data received";
    while (auto item = receiver_.receive()) {
        if (closing_.load()) break;
        if (item->overrun) {
            handlers_.overrun(*item->overrun, why);
        } else {
            handlers_.message(item->message);
        }
        std::lock_guard lock(mutex_);
        if (item->overrun) {
            overrun_.erase(*item->overrun);
        } else {
            queued_bytes_ -= std::min(queued_bytes_, item->message.bytes.size());
        }
    }
    handlers_.closed();
}

}  // namespace veltor_agent::sync
