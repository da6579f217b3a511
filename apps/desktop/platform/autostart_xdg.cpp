#include "platform/autostart.hpp"

#include <system_error>

#include "veltor/env.hpp"
#include "veltor/fs.hpp"
#include "veltor/utf8.hpp"
#include "veltor_agent/host/state_dir.hpp"

namespace veltor_desktop::platform {
namespace {


constexpr std::string_view kEntryName = "veltora.desktop";
constexpr unsigned kEntryMode = 0644;

// Characters that make an Exec argument need quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
// Characters that must be escaped inside quotes.
constexpr std::string_view kEscapedInQuotes = "\"`$\\";

}  // namespace

std::string exec_argument(std::string_view argument) {
    std::string quoted;
    const bool needs_quotes = argument.empty() || argument.find_first_of(kReserved) != std::string_view::npos;
    for (const char c : argument) {
        if (c == '%') {
            // A lone "%" would start a field code that the launcher replaces.
            quoted += "%%";
        } else if (needs_quotes && kEscapedInQuotes.find(c) != std::string_view::npos) {
            quoted += '\\';
            quoted += c;
        } else {
            quoted += c;
        }
    }
    if (needs_quotes) quoted = '"' + quoted + '"';
    // The entry's string rules unescape backslashes before the Exec rules see
    // them, so each one is written twice.
    std::string escaped;
    for (const char c : quoted) {
        escaped += c;
        if (c == '\\') escaped += '\\';
    }
    return escaped;
}

std::string autostart_entry(std::string_view executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Veltora\n"
           "Comment=Keep this device reachable for remote access\n"
           "Exec=" + exec_argument(executable) + " --minimized\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

Autostart Autostart::for_this_user(std::filesystem::path executable) {
    std::filesystem::path config;
    if (const auto xdg = veltor::env::text("XDG_CONFIG_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
        config = *xdg;
    } else {
        config = veltor_agent::home_dir() / ".config";
    }
    return Autostart(config / "autostart" / kEntryName, std::move(executable));
}

veltor::Status Autostart::enable() const {
    if (auto made = veltor::fs::create_dirs(entry_path_.parent_path()); !made.ok()) return made;
    return veltor::fs::write(entry_path_, autostart_entry(executable_.string()), kEntryMode);
}

veltor::Status Autostart::disable() const {
    std::error_code ec;
    std::filesystem::remove(entry_path_, ec);
    if (ec) return veltor::Error(ec.message()).context("cannot remove " + veltor::fs::lossy_text(entry_path_));
    return {};
}

bool Autostart::enabled() const {
    const auto text = veltor::fs::read(entry_path_);
    if (!text) return false;
    // A desktop that hides an entry does not start it.
    for (std::string_view rest = *text; !rest.empty();) {
        const auto end = rest.find('\n');
        const std::string_view line = veltor::utf8::trim(rest.substr(0, end));
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    return true;
}

}  // namespace veltor_desktop::platform
