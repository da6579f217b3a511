#include "tray_text.hpp"

namespace veltor_desktop {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string pretty_id(std::string_view id) {
    if (id.size() != 9 || is_continuation(id[3]) || is_continuation(id[6])) return std::string(id);
    std::string out;
    out.reserve(11);
    out.append(id.substr(0, 3)).append(" ").append(id.substr(3, 3)).append(" ").append(id.substr(6, 3));
    return out;
}

std::string base_tooltip(std::string_view id) { return "Veltora \u00B7 " + pretty_id(id); }

std::optional<std::string> status_title(const TrayStatus& status) {
    if (!status.in_session) return std::nullopt;
    if (status.agent) return "\u25CF AI agent: " + *status.agent;
    return std::string("\u25CF Connected");
}

std::string status_tooltip(std::string_view base, const TrayStatus& status) {
    const auto title = status_title(status);
    if (!title) return std::string(base);
    return std::string(base) + " \u00B7 " + *title;
}

}  // namespace veltor_desktop
