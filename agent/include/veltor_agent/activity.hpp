// The activity log: who came in and what agents did, one JSON object per line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace veltor_agent::activity {

struct Entry {
    std::uint64_t ts = 0;
    std::string kind;
    std::string origin;
    std::string detail;
    bool operator==(const Entry&) const = default;
};

// The entry as an object with the keys ts, kind, origin, detail in that
// order: the one shape of an entry wherever it is written.
nlohmann::ordered_json to_object(const Entry& entry);
// Compact JSON of to_object.
std::string to_json(const Entry& entry);
// One line as an entry, or nothing when it is not one.
std::optional<Entry> parse_line(std::string_view line);

// Longest origin or detail of a record, in Unicode scalar values.
inline constexpr std::size_t kRecordChars = 300;

// The text cut to `limit` Unicode scalar values, "…" appended when cut.
std::string cut(std::string_view text, std::size_t limit = kRecordChars);

// Appends an entry stamped with the current time; never fails. Origin and
// detail are cut to kRecordChars: an origin is whatever the signalling
// server passes on, and one record must stay one short line. The log line
// that repeats the record escapes control characters, so that a peer's
// text cannot forge a line of its own.
void record(std::string_view kind, std::string_view origin, std::string_view detail);

// Up to n entries, newest first; unreadable lines are skipped.
std::vector<Entry> recent(std::size_t n);

}  // namespace veltor_agent::activity
