// Start at login, as this desktop keeps it: an XDG autostart entry
// "veltora.desktop" that starts the program with "--minimized".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "veltor/error.hpp"

namespace veltor_desktop::platform {

// The entry's text for the program at `executable`.
std::string autostart_entry(std::string_view executable);

// One argument of an entry's Exec line, quoted and escaped where the
// desktop-entry rules need it (blanks, quotes, "$", "%", backslashes...).
std::string exec_argument(std::string_view argument);

class Autostart {
public:
    Autostart(std::filesystem::path entry_path, std::filesystem::path executable)
        : entry_path_(std::move(entry_path)), executable_(std::move(executable)) {}

    // "veltora.desktop" in "$XDG_CONFIG_HOME/autostart" (an absolute value
    // only), else in "~/.config/autostart".
    static Autostart for_this_user(std::filesystem::path executable);

    veltor::Status enable() const;
    veltor::Status disable() const;
    // True while the entry exists, can be read and is not hidden.
    bool enabled() const;

    const std::filesystem::path& entry_path() const { return entry_path_; }

private:
    std::filesystem::path entry_path_;
    std::filesystem::path executable_;
};

}  // namespace veltor_desktop::platform
