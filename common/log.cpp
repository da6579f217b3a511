#include "veltor/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "veltor/env.hpp"

namespace veltor::log {
namespace {

constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %l %n: %v";

void use_pattern(spdlog::sinks::sink& sink) {
    sink.set_formatter(std::make_unique<spdlog::pattern_formatter>(kPattern, spdlog::pattern_time_type::utc));
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::optional<Level> parse_level(std::string_view word) {
    static const std::pair<std::string_view, Level> kNames[] = {
        {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
        {"info", spdlog::level::info},   {"warn", spdlog::level::warn},
        {"warning", spdlog::level::warn}, {"error", spdlog::level::err},
        {"err", spdlog::level::err},     {"critical", spdlog::level::critical},
        {"off", spdlog::level::off},
    };
    std::string lower(word);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [name, level] : kNames) {
        if (lower == name) return level;
    }
    return std::nullopt;
}

bool is_prefix_target(std::string_view prefix, std::string_view target) {
    if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
    return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

// The registry is process-wide on purpose: loggers are reached by target name
// from every module, and a change of directives must reach them all.
struct Registry {
    std::mutex mutex;
    Directives directives;
    // Every logger writes through this one sink, so the destinations can be
    // swapped while other threads log.
    std::shared_ptr<spdlog::sinks::dist_sink_mt> output = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

    Registry() {
        auto console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        use_pattern(*console);
        output->set_sinks({console});
    }
};

Registry& registry() {
    static Registry instance;
    return instance;
}

}  // namespace

Result<Directives> parse_directives(std::string_view text) {
    Directives out;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view item = trim(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (item.empty()) continue;
        const std::size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            const auto level = parse_level(item);
            if (!level) return Error("unknown log level '" + std::string(item) + "'");
            out.fallback = *level;
            continue;
        }
        const std::string_view target = trim(item.substr(0, eq));
        const std::string_view level_text = trim(item.substr(eq + 1));
        const auto level = parse_level(level_text);
        if (target.empty() || !level) {
            return Error("bad log directive '" + std::string(item) + "'");
        }
        out.targets.emplace_back(std::string(target), *level);
    }
    return out;
}

Level level_for(const Directives& directives, std::string_view target) {
    Level level = directives.fallback;
    std::size_t best = 0;
    bool found = false;
    for (const auto& [prefix, prefix_level] : directives.targets) {
        // A later directive of equal length wins, as a later word on a command line would.
        if (is_prefix_target(prefix, target) && (!found || prefix.size() >= best)) {
            level = prefix_level;
            best = prefix.size();
            found = true;
        }
    }
    return level;
}

void set_directives(Directives directives) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.directives = std::move(directives);
    for (auto& [name, logger] : r.loggers) logger->set_level(level_for(r.directives, name));
}

void init_from_env() {
    // Any bytes: text that is not UTF-8 is a bad value, reported as one.
    const std::optional<std::string> value = env::bytes("SPDLOG_LEVEL");
    if (!value) return set_directives(Directives{});
    auto parsed = parse_directives(*value);
    if (!parsed) {
        set_directives(Directives{});
        get("veltor")->warn("SPDLOG_LEVEL ignored: {}", parsed.error().full());
        return;
    }
    set_directives(std::move(parsed).value());
}

void set_sinks(std::vector<spdlog::sink_ptr> sinks) {
    for (auto& sink : sinks) use_pattern(*sink);
    registry().output->set_sinks(std::move(sinks));
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(std::string(target), r.output);
    logger->set_level(level_for(r.directives, target));
    logger->flush_on(spdlog::level::trace);
    r.loggers.emplace(std::string(target), logger);
    return logger;
}

}  // namespace veltor::log
