#include "veltor_agent/session.hpp"

#include <deque>
#include <mutex>

namespace veltor_agent::session {

namespace detail {
struct OutgoingQueueState {
    std::mutex mutex;
    std::deque<Outgoing> items;
    std::function<void()> waker;
    bool receiver_gone = false;
};
}  // namespace detail

std::pair<OutgoingSender, OutgoingReceiver> outgoing_queue() {
    auto state = std::make_shared<detail::OutgoingQueueState>();
    return {OutgoingSender(state), OutgoingReceiver(state)};
}

void OutgoingSender::send(Outgoing item) const {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone) return;
    state_->items.push_back(std::move(item));
    // Called under the lock so that a receiver which clears its waker knows
    // that no call of the old one is still running afterwards.
    if (state_->waker) state_->waker();
}

OutgoingReceiver::~OutgoingReceiver() {
    if (!state_) return;  // moved from
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->items.clear();
    state_->waker = nullptr;
}

std::optional<Outgoing> OutgoingReceiver::try_receive() {
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    Outgoing item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
}

void OutgoingReceiver::set_waker(std::function<void()> waker) {
    std::lock_guard lock(state_->mutex);
    state_->waker = std::move(waker);
}

boost::asio::awaitable<Session::StartResult> Session::start(agents::Role, OutgoingSender, std::uint64_t,
                                                            pipeline::PipelineConfig) {
    co_return veltor::Error("remote sessions are not available yet: this build has no WebRTC stack");
}

}  // namespace veltor_agent::session
