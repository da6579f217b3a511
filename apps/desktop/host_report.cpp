#include "host_report.hpp"

namespace veltor_desktop {
namespace {

using veltor_agent::activity::Entry;

nlohmann::ordered_json entries_json(const std::vector<Entry>& entries) {
    auto list = nlohmann::ordered_json::array();
    for (const Entry& e : entries) {
        list.push_back(veltor_agent::activity::to_object(e));
    }
    return list;
}

}  // namespace

ActivitySplit split_activity(const std::vector<Entry>& newest_first) {
    ActivitySplit split;
    for (const Entry& entry : newest_first) {
        auto& group = entry.kind == kAgentActionKind ? split.agents : split.people;
        if (group.size() < kActivityShown) group.push_back(entry);
    }
    return split;
}

nlohmann::ordered_json to_json(const HostReport& r) {
    nlohmann::ordered_json out;
    out["deviceId"] = r.device_id;
    out["password"] = r.password;
    out["sharing"] = r.sharing;
    out["serverUrl"] = r.server_url;
    out["autostart"] = r.autostart;
    out["registered"] = r.registered;
    out["inSession"] = r.in_session;
    out["screenPermission"] = r.screen_permission;
    out["requireApproval"] = r.require_approval;
    out["agentSession"] = r.agent_session ? nlohmann::ordered_json(*r.agent_session) : nlohmann::ordered_json(nullptr);
    out["activity"] = entries_json(r.activity.people);
    out["agentActivity"] = entries_json(r.activity.agents);
    out["receivedDir"] = r.received_dir;
    out["version"] = r.version;
    out["platform"] = r.platform;
    return out;
}

std::string_view platform_name() {
    return "linux";
}

}  // namespace veltor_desktop
