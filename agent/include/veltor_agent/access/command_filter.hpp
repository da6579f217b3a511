// The command safety filter that every command of an agent passes before it
// runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltor_agent::command_filter {

// The reason to refuse a command that looks destructive, or nothing.
std::optional<std::string> blocked(std::string_view command, const std::vector<std::string>& deny);

}  // namespace veltor_agent::command_filter
