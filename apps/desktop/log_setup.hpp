// The shell's log: filter, line format and destination ("desktop.log" in the
// state directory, else standard output).
#pragma once

#include <spdlog/formatter.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "veltor/log.hpp"

namespace veltor_desktop::logging {

// One line per event: UTC time with microseconds, the level in five
// right-aligned capitals, the target, ": " and the message. The level is
// marked as the colour range for sinks that colour.
class LineFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;
};

// The filter: `variable` (the log-filter environment variable's value) when
// it is given, even empty; otherwise the shell's default. A value that does
// not parse falls back to the default; the reason is returned for the log.
struct Filter {
    veltor::log::Directives directives;
    std::optional<std::string> problem;
};
Filter choose_filter(const std::optional<std::string>& variable);

// Where the log went.
enum class Destination { File, StandardOutput };

// Opens "desktop.log" in `state_dir` for appending (created 0600; one found
// readable by others is made 0600) and sends every logger there; when it
// cannot be opened, to standard output, coloured unless `no_color`.
Destination install(const std::filesystem::path& state_dir, bool no_color);

}  // namespace veltor_desktop::logging
