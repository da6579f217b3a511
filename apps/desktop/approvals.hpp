// Connection requests waiting for the person at this device: their ids,
// who asks, and the one answer each may get. The windows that ask live on
// the Qt side; this is the part every thread shares.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace veltor_desktop {

// The message of the system dialog that asks instead when no window can be
// opened.
std::string approval_text(std::string_view who);

class Approvals {
public:
    using Answer = std::function<void(bool allowed)>;

    // Registers a request and gives its id: 1 for the first of the process,
    // then counting up, whether or not earlier ones were answered.
    std::uint32_t open(std::string who, Answer answer);

    // Ends the request with `allow` when it is still open; true when this
    // call delivered its answer. The answer runs after the lock is released.
    bool resolve(std::uint32_t id, bool allow);

    // Ends the request without answering it (another prompt answers instead).
    void forget(std::uint32_t id);

    // Ends the request and hands over its answer, for a prompt that answers
    // it another way; empty when it was not open.
    Answer take(std::uint32_t id);

    // {"agent", "deviceId", "timeoutSecs"} of an open request, or null: the
    // agent's name in the request's label, and `limit`, the host's wait for
    // the answer, which the page counts down from. `pretty_device_id` is read
    // while the request is held.
    nlohmann::ordered_json info(std::uint32_t id, std::chrono::seconds limit,
                                const std::function<std::string()>& pretty_device_id) const;

    bool is_open(std::uint32_t id) const;

private:
    struct Pending {
        std::string who;
        Answer answer;
    };

    std::atomic<std::uint32_t> next_{1};
    mutable std::mutex mutex_;
    std::map<std::uint32_t, Pending> open_;
};

// The requests of this process, shared by the approver, the approval
// commands and the approval windows.
Approvals& approvals();

// "approval-<id>": the label of a request's window.
std::string approval_label(std::uint32_t id);

}  // namespace veltor_desktop
