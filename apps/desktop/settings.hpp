// The shell's three saved settings and their file, "desktop.json" in the
// state directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace veltor_desktop {

// Each setting may be unset (null or absent in the file); what unset means is
// up to the reader: the environment's signalling URL, hosting on, approval off.
struct Settings {
    std::optional<std::string> server_url;
    std::optional<bool> sharing;
    std::optional<bool> require_approval;

    bool operator==(const Settings&) const = default;
};

// Reads the file's text. Unknown keys are ignored; a value of another type,
// a setting given twice, text after the object, invalid UTF-8 or any other
// JSON error makes the whole text count as absent (every setting unset).
Settings parse_settings(std::string_view text);

// The file's exact text: all three keys in their order, two-space indent,
// null for an unset value, no line feed after the closing brace.
std::string render_settings(const Settings& settings);

// "desktop.json" in `state_dir`; a missing or unreadable file gives every
// setting unset.
Settings load_settings(const std::filesystem::path& state_dir);

// Writes the whole file (creating the folder first). Failures are dropped on
// purpose: the settings in memory stay in force and the next save writes
// the whole file again.
void save_settings(const std::filesystem::path& state_dir, const Settings& settings);

}  // namespace veltor_desktop
