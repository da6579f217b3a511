// `ctl_stop`: a bool that goes from false to true once, with any number of
// receivers that can ask for it or be called when it changes.
#include <map>
#include <mutex>
#include <vector>

#include "veltor_agent/ctl.hpp"

namespace veltor_agent::ctl {

namespace detail {
struct StopState {
    std::mutex mutex;
    bool set = false;
    std::size_t senders = 0;
    std::uint64_t next_key = 1;
    std::map<std::uint64_t, std::function<void()>> waiting;

    bool stopped_locked() const { return set || senders == 0; }

    // Called with the lock held once the state reads as stopped; the
    // callbacks run after it is released.
    std::vector<std::function<void()>> take_waiting() {
        std::vector<std::function<void()>> out;
        for (auto& [key, callback] : waiting) out.push_back(std::move(callback));
        waiting.clear();
        return out;
    }
};
}  // namespace detail

namespace {
void call_all(std::vector<std::function<void()>> callbacks) {
    for (auto& callback : callbacks) callback();
}
}  // namespace

std::pair<StopSender, StopReceiver> stop_signal() {
    auto state = std::make_shared<detail::StopState>();
    return {StopSender(state), StopReceiver(state)};
}

StopSender::StopSender(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

StopSender::StopSender(const StopSender& other) : StopSender(other.state_) {}

StopSender& StopSender::operator=(const StopSender& other) {
    if (this != &other) {
        StopSender copy(other);
        *this = std::move(copy);
    }
    return *this;
}

StopSender::StopSender(StopSender&& other) noexcept : state_(std::move(other.state_)) {}

StopSender& StopSender::operator=(StopSender&& other) noexcept {
    if (this != &other) {
        drop();
        state_ = std::move(other.state_);
    }
    return *this;
}

StopSender::~StopSender() { drop(); }

void StopSender::drop() {
    if (!state_) return;
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) callbacks = state_->take_waiting();
    }
    state_.reset();
    call_all(std::move(callbacks));
}

void StopSender::set() const {
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard lock(state_->mutex);
        state_->set = true;
        callbacks = state_->take_waiting();
    }
    call_all(std::move(callbacks));
}

bool StopReceiver::stopped() const {
    std::lock_guard lock(state_->mutex);
    return state_->stopped_locked();
}

StopSubscription StopReceiver::on_stop(std::function<void()> callback) const {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->stopped_locked()) {
            const std::uint64_t key = state_->next_key++;
            state_->waiting.emplace(key, std::move(callback));
            return StopSubscription(state_, key);
        }
    }
    callback();
    return {};
}

StopSubscription::StopSubscription(std::shared_ptr<detail::StopState> state, std::uint64_t key)
    : state_(std::move(state)), key_(key) {}

StopSubscription::StopSubscription(StopSubscription&& other) noexcept
    : state_(std::move(other.state_)), key_(other.key_) {}

StopSubscription& StopSubscription::operator=(StopSubscription&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        key_ = other.key_;
    }
    return *this;
}

StopSubscription::~StopSubscription() { reset(); }

void StopSubscription::reset() {
    if (!state_) return;
    std::function<void()> dropped;  // destroyed outside the lock
    {
        std::lock_guard lock(state_->mutex);
        if (auto found = state_->waiting.find(key_); found != state_->waiting.end()) {
            dropped = std::move(found->second);
            state_->waiting.erase(found);
        }
    }
    state_.reset();
}

}  // namespace veltor_agent::ctl
