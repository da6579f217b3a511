// The activity log: who came in and what agents did, one JSON object per line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltor_agent::activity {

struct Entry {
    std::uint64_t ts = 0;
    std::string kind;
    std::string origin;
    std::string detail;
    bool operator==(const Entry&) const = default;
};

// Compact JSON with the keys ts, kind, origin, detail in that order.
std::string to_json(const Entry& entry);
// One line as an entry, or nothing when it is not one.
std::optional<Entry> parse_line(std::string_view line);

// Appends an entry stamped with the current time; never fails.
void record(std::string_view kind, std::string_view origin, std::string_view detail);

// Up to n entries, newest first; unreadable lines are skipped.
std::vector<Entry> recent(std::size_t n);

}  // namespace veltor_agent::activity
