// The host status record that the main window polls: this device's
// identity, hosting settings, the host's live flags and recent activity.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "veltor_agent/access/activity.hpp"

namespace veltor_desktop {

// How many activity entries the report reads from the log, and how many of
// each group it keeps: enough for a glance, small enough to poll every 2 s.
inline constexpr std::size_t kActivityLookback = 200;
inline constexpr std::size_t kActivityShown = 8;

// The kind of the entries that record what an agent did in its session.
inline constexpr std::string_view kAgentActionKind = "agent";

struct ActivitySplit {
    // Connections, refusals and credential changes.
    std::vector<veltor_agent::activity::Entry> people;
    // What agents did (kind exactly "agent").
    std::vector<veltor_agent::activity::Entry> agents;
};

// Splits newest-first entries into the two lists, each keeping at most
// kActivityShown entries in the order given.
ActivitySplit split_activity(const std::vector<veltor_agent::activity::Entry>& newest_first);

struct HostReport {
    std::string device_id;
    std::string password;
    bool sharing = true;
    std::string server_url;
    bool autostart = false;
    bool registered = false;
    bool in_session = false;
    bool screen_permission = false;
    bool require_approval = false;
    std::optional<std::string> agent_session;
    ActivitySplit activity;
    std::string received_dir;
    std::string version;
    std::string platform;
};

// The record as the page reads it: camel-case keys in a fixed order.
nlohmann::ordered_json to_json(const HostReport& report);

// The name of the platform this build runs on, as the report gives it.
std::string_view platform_name();

}  // namespace veltor_desktop
