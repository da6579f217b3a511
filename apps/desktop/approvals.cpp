#include "approvals.hpp"

#include <array>

#include "veltor/utf8.hpp"

namespace veltor_desktop {
namespace {

constexpr std::string_view kAgentPrefix = "AI agent ";

// The name part of an agent's label as the host writes it, quotation marks
// and all; nothing for a person's.
std::optional<std::string_view> raw_agent_name(std::string_view who) {
    if (!who.starts_with(kAgentPrefix)) return std::nullopt;
    std::string_view rest = who.substr(kAgentPrefix.size());
    if (const auto cut = rest.find(" ("); cut != std::string_view::npos) rest = rest.substr(0, cut);
    return rest;
}

// Strips every leading and trailing straight or curly double quotation mark.
std::string_view strip_quotes(std::string_view text) {
    static constexpr std::array<std::string_view, 3> kQuotes = {"\"", "\u201C", "\u201D"};
    for (bool changed = true; changed;) {
        changed = false;
        for (const std::string_view q : kQuotes) {
            if (text.starts_with(q)) {
                text.remove_prefix(q.size());
                changed = true;
            }
            if (text.ends_with(q)) {
                text.remove_suffix(q.size());
                changed = true;
            }
        }
    }
    return text;
}

}  // namespace

std::optional<std::string> approval_agent_name(std::string_view who) {
    const auto raw = raw_agent_name(who);
    if (!raw) return std::nullopt;
    return std::string(strip_quotes(veltor::utf8::trim(*raw)));
}

std::string approval_text(std::string_view who) {
    if (const auto name = raw_agent_name(who)) {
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

nlohmann::ordered_json Approvals::info(std::uint32_t id, const std::function<std::string()>& pretty_device_id) const {
    const std::lock_guard lock(mutex_);
    const auto it = open_.find(id);
    if (it == open_.end()) return nullptr;
    const auto agent = approval_agent_name(it->second.who);
    nlohmann::ordered_json out;
    out["agent"] = agent ? nlohmann::ordered_json(*agent) : nlohmann::ordered_json(nullptr);
    out["deviceId"] = pretty_device_id();
    out["timeoutSecs"] = kApprovalTimeoutSecs;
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
