// Enrolling, listing and revoking AI agent credentials for the page, with
// the activity records the two changes leave.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "veltor/error.hpp"
#include "veltor_agent/access/agents.hpp"

namespace veltor_desktop {

// One credential as the page lists it, without its token or deny rules.
nlohmann::ordered_json agent_info_json(const veltor_agent::agents::AgentCred& cred, std::uint64_t now);

// Every stored credential in file order, expired ones included.
nlohmann::ordered_json agent_list();

// The lifetime in seconds that `ttl` asks for, nothing for no expiry (absent,
// blank or "never"), or the error "bad expiry '<trimmed ttl>'" for text that
// does not read or an expiry past the largest time from `now`.
veltor::Result<std::optional<std::uint64_t>> parse_agent_ttl(const std::optional<std::string>& ttl,
                                                             std::uint64_t now);

struct AgentRequest {
    std::string name;
    std::vector<std::string> scopes;
    bool unattended = false;
    std::optional<std::string> ttl;
};

// Where the new credential's connect string points. Each is asked only once
// the credential is stored.
struct EnrolTarget {
    std::function<std::string()> server_url;
    std::function<std::string()> device_id;
};

// Stores a new credential and returns its connect string. Failures carry
// only the text the page shows; nothing is stored then.
veltor::Result<std::string> create_agent(const AgentRequest& request, const EnrolTarget& target);

// Removes every credential whose id or name is `key`. Fails with "that agent
// no longer exists" when none is, or with the system's text when the file
// cannot be written.
veltor::Status revoke_agent(std::string_view key);

}  // namespace veltor_desktop
