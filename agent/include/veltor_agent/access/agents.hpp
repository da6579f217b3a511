// Agent credentials, their store "agents.json" and connect strings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltor/error.hpp"

namespace veltor_agent::agents {

// What a peer may do. Names are always listed in the order view, input, files, exec.
struct Scopes {
    bool view = false;
    bool input = false;
    bool files = false;
    bool exec = false;

    static Scopes parse(const std::vector<std::string>& names);
    std::vector<std::string> names() const;
    bool operator==(const Scopes&) const = default;
};

// The identity an admitted peer carries through its session. No credential
// id means a person.
struct Role {
    std::string name;
    std::optional<std::string> cred;
    Scopes scopes;
    std::vector<std::string> deny;
    bool unattended = false;
    bool headless = false;
    bool operator==(const Role&) const = default;
};

struct AgentCred {
    std::string id;
    std::string name;
    std::string token;
    std::vector<std::string> scopes;
    bool unattended = false;
    std::uint64_t created = 0;
    std::optional<std::uint64_t> expires;
    std::vector<std::string> deny;

    // True when `expires` is set and `now` (Unix seconds) is at or past it.
    bool expired_at(std::uint64_t now) const;
    bool expired() const;
    Role role(bool headless) const;
    bool operator==(const AgentCred&) const = default;
};

inline constexpr std::string_view CONNECT_PREFIX = "vxk1.";
inline constexpr std::string_view TOKEN_PREFIX = "vxk_";

// Current Unix time in whole seconds; 0 before 1970.
std::uint64_t unix_now();

// The file's exact text: pretty-printed array, fixed key order, no final newline.
std::string serialize(const std::vector<AgentCred>& creds);
// Strict parse of the file's text (repeated keys, wrong types, missing required
// keys and trailing text are errors).
veltor::Result<std::vector<AgentCred>> parse(std::string_view text);

// The stored credentials; a missing or damaged file gives an empty list.
std::vector<AgentCred> load();
// Writes the list through "agents.json.tmp" and renames it into place.
veltor::Status save(const std::vector<AgentCred>& creds);

// Creates and stores a credential; an error's message is the text shown to the user.
veltor::Result<AgentCred> add(std::string_view name, const std::vector<std::string>& scopes,
                              bool unattended, std::optional<std::uint64_t> ttl_seconds,
                              std::vector<std::string> deny);
// The first stored credential with this id that has not expired.
std::optional<AgentCred> lookup(std::string_view id);
// Removes every credential whose name or id equals `key`; true when any was removed.
veltor::Result<bool> revoke(std::string_view key);

// "90", "15m", "+2h", "7d" and the like, in seconds; nothing for 0 or bad text.
std::optional<std::uint64_t> parse_ttl(std::string_view text);

std::string connect_string(const AgentCred& cred, std::string_view server, std::string_view device);

}  // namespace veltor_agent::agents
