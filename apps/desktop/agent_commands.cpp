#include "agent_commands.hpp"

#include <limits>

#include "veltor_agent/access/activity.hpp"
#include "veltor/utf8.hpp"

namespace veltor_desktop {

namespace agents = veltor_agent::agents;

nlohmann::ordered_json agent_info_json(const agents::AgentCred& cred, std::uint64_t now) {
    nlohmann::ordered_json out;
    out["id"] = cred.id;
    out["name"] = cred.name;
    out["scopes"] = cred.scopes;
    out["unattended"] = cred.unattended;
    out["created"] = cred.created;
    out["expires"] = cred.expires ? nlohmann::ordered_json(*cred.expires) : nlohmann::ordered_json(nullptr);
    out["expired"] = cred.expired_at(now);
    return out;
}

nlohmann::ordered_json agent_list() {
    const std::uint64_t now = agents::unix_now();
    auto list = nlohmann::ordered_json::array();
    for (const agents::AgentCred& cred : agents::load()) list.push_back(agent_info_json(cred, now));
    return list;
}

veltor::Result<std::optional<std::uint64_t>> parse_agent_ttl(const std::optional<std::string>& ttl,
                                                             std::uint64_t now) {
    if (!ttl) return std::optional<std::uint64_t>{};
    const std::string_view text = veltor::utf8::trim(*ttl);
    if (text.empty() || text == "never") return std::optional<std::uint64_t>{};
    const auto seconds = agents::parse_ttl(text);
    if (!seconds || *seconds > std::numeric_limits<std::uint64_t>::max() - now) {
        return veltor::Error("bad expiry '" + std::string(text) + "'");
    }
    return std::optional<std::uint64_t>{*seconds};
}

veltor::Result<std::string> create_agent(const AgentRequest& request, const EnrolTarget& target) {
    auto lifetime = parse_agent_ttl(request.ttl, agents::unix_now());
    if (!lifetime) return lifetime.error();
    auto cred = agents::add(request.name, request.scopes, request.unattended, *lifetime, {});
    // The page shows the text as it is: the outermost message only.
    if (!cred) return veltor::Error(cred.error().message());

    const std::string server = target.server_url();
    std::string scopes;
    for (const std::string& scope : cred->scopes) {
        if (!scopes.empty()) scopes += ',';
        scopes += scope;
    }
    veltor_agent::activity::record("agent_enrolled", cred->name, "scopes: " + scopes);
    return agents::connect_string(*cred, server, target.device_id());
}

veltor::Status revoke_agent(std::string_view key) {
    std::string name;
    for (const agents::AgentCred& cred : agents::load()) {
        if (cred.id == key) {
            name = cred.name;
            break;
        }
    }
    auto removed = agents::revoke(key);
    if (!removed) return veltor::Error(removed.error().message());
    if (!*removed) return veltor::Error("that agent no longer exists");
    veltor_agent::activity::record("agent_revoked", name, "");
    return veltor::Status{};
}

}  // namespace veltor_desktop
