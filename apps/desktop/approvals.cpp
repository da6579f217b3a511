#include "approvals.hpp"

#include "veltor_agent/access/approval.hpp"

namespace veltor_desktop {

std::string approval_text(std::string_view who) {
    if (const auto name = veltor_agent::approval::quoted_agent_name(who)) {
        return "The AI agent " + std::string(*name) +
               " wants to connect to this device and act on it with the permissions it was given (see AI "
               "access).\n\nIt uses its own access, not the device password.\n\nAllow this connection?";
    }
    return "Someone who knows this device's password wants to connect and control it.\n\nAllow this connection?";
}

std::uint32_t Approvals::open(std::string who, Answer answer) {
    const std::uint32_t id = next_.fetch_add(1);
    const std::lock_guard lock(mutex_);
    open_.insert_or_assign(id, Pending{std::move(who), std::move(answer)});
    return id;
}

bool Approvals::resolve(std::uint32_t id, bool allow) {
    Answer answer;
    {
        const std::lock_guard lock(mutex_);
        const auto it = open_.find(id);
        if (it == open_.end()) return false;
        answer = std::move(it->second.answer);
        open_.erase(it);
    }
    if (!answer) return false;
    answer(allow);
    return true;
}

void Approvals::forget(std::uint32_t id) {
    (void)take(id);
}

Approvals::Answer Approvals::take(std::uint32_t id) {
    const std::lock_guard lock(mutex_);
    const auto it = open_.find(id);
    if (it == open_.end()) return {};
    Answer answer = std::move(it->second.answer);
    open_.erase(it);
    return answer;
}

nlohmann::ordered_json Approvals::info(std::uint32_t id, std::chrono::seconds limit,
                                      const std::function<std::string()>& pretty_device_id) const {
    const std::lock_guard lock(mutex_);
    const auto it = open_.find(id);
    if (it == open_.end()) return nullptr;
    const auto agent = veltor_agent::approval::agent_name(it->second.who);
    nlohmann::ordered_json out;
    out["agent"] = agent ? nlohmann::ordered_json(*agent) : nlohmann::ordered_json(nullptr);
    out["deviceId"] = pretty_device_id();
    out["timeoutSecs"] = limit.count();
    return out;
}

Approvals& approvals() {
    static Approvals instance;
    return instance;
}

std::string approval_label(std::uint32_t id) {
    return "approval-" + std::to_string(id);
}

bool Approvals::is_open(std::uint32_t id) const {
    const std::lock_guard lock(mutex_);
    return open_.contains(id);
}

}  // namespace veltor_desktop
