// The texts of the tray: the grouped device identifier and the session
// status shown next to the icon.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltor_desktop {

// Nine bytes as three groups of three joined by spaces ("123 456 789"); any
// other text unchanged. A nine-byte text whose groups would split a UTF-8
// character is left unchanged too, so the label never shows a broken one.
std::string pretty_id(std::string_view id);

// "Veltora · 123 456 789".
std::string base_tooltip(std::string_view id);

struct TrayStatus {
    bool in_session = false;
    std::optional<std::string> agent;
    bool operator==(const TrayStatus&) const = default;
};

// The session title: none outside a session, "● Connected" for a person,
// "● AI agent: <name>" for an agent.
std::optional<std::string> status_title(const TrayStatus& status);

// The base tooltip, followed by " · " and the title when there is one.
std::string status_tooltip(std::string_view base, const TrayStatus& status);

}  // namespace veltor_desktop
