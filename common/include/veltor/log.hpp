// One spdlog logger per target (a module path such as "veltor_agent::host"),
// filtered by directives in the style "info,veltor_agent=debug". spdlog on its
// own matches directives to exact logger names only; here a directive for a
// module prefix reaches every target below it, and the longest prefix wins.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veltor/error.hpp"

namespace veltor::log {

using Level = spdlog::level::level_enum;

struct Directives {
    Level fallback = spdlog::level::info;
    std::vector<std::pair<std::string, Level>> targets;  // in the order given
};

// Parses a comma-separated list of "level" and "target=level" items. An item
// that is not understood makes the whole text an error.
Result<Directives> parse_directives(std::string_view text);

// The level that applies to `target`: the longest matching target prefix
// (whole "::" components), else the fallback.
Level level_for(const Directives& directives, std::string_view target);

// Replaces the active directives; loggers already handed out follow them.
void set_directives(Directives directives);

// Reads SPDLOG_LEVEL (empty or unset: info for every target). A text that
// cannot be parsed keeps the default and says so on the "veltor" logger.
void init_from_env();

// Where every logger writes; standard output until changed.
void set_sinks(std::vector<spdlog::sink_ptr> sinks);

// The logger of `target`, created on first use.
std::shared_ptr<spdlog::logger> get(std::string_view target);

}  // namespace veltor::log
