// What the host asks the person at the device before it admits a requester:
// the request's label, which the desktop shell reads back to name an agent,
// and how long the host waits for the answer.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace veltor_agent::approval {

// How long the host waits for the person's answer; the shell's prompt counts
// down from it.
inline constexpr std::chrono::seconds kLimit{45};

// The label of an agent's request: "AI agent “<name>” (<origin>)". A
// person's request is labelled with the origin alone.
std::string agent_label(std::string_view name, std::string_view origin);

// The name part of an agent's label as written there, quotation marks and
// all: after "AI agent ", cut before the first " (". Nothing for a person's.
std::optional<std::string_view> quoted_agent_name(std::string_view label);

// The agent's name for showing: the quoted name with white space and double
// quotation marks of any kind removed from both ends (possibly leaving
// nothing). Nothing for a person's label.
std::optional<std::string> agent_name(std::string_view label);

}  // namespace veltor_agent::approval
