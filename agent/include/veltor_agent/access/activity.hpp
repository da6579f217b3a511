// The activity log: who came in and what agents did, one JSON object per line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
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

// Longest origin or detail of a record, in Unicode scalar values, before the
// escapes of `shown`.
inline constexpr std::size_t kRecordChars = 300;

// The text cut to `limit` Unicode scalar values. A longer text keeps its
// first and its last limit/2 characters around "…": padding a command can
// then hide neither how it starts nor how it ends.
std::string cut(std::string_view text, std::size_t limit = kRecordChars);

// Bidi controls and zero-width characters written as \uXXXX escapes, so that
// a record shows them instead of obeying them: a command cannot read reversed
// or hide a word on the dashboard.
std::string escape_invisible(std::string_view text);

// An origin or detail as a record holds it: cut, then escaped.
std::string shown(std::string_view text);

// Appends an entry stamped with the current time; never fails. Origin and
// detail are written as `shown` makes them: an origin is whatever the
// signalling server passes on, and one record must stay one short line. The
// log line that repeats the record escapes control characters, so that a
// peer's text cannot forge a line of its own.
void record(std::string_view kind, std::string_view origin, std::string_view detail);

// Records a refusal that its requester can repeat at no cost, folded with the
// others of its kind, origin and reason by the log's `Refusals`: a flood of
// refusals becomes a few records and cannot push the rest out of the log.
void record_refusal(std::string_view kind, std::string_view origin, std::string_view detail,
                    std::string_view reason);

// Records an agent's write of `path` at `offset`, "write {path}" or "write
// {path} at offset N", folded by the log's `Refusals` with that agent's other
// writes of the same path: an upload in a few hundred windows leaves a few
// records, and a write at offset 0, which starts the file anew, is always
// recorded as itself.
void record_write(std::string_view origin, std::string_view path, std::uint64_t offset);

// Folds refusals into at most a few records a minute. The first refusal of a
// kind, origin and reason is recorded as it comes and opens a minute; the
// ones after it within that minute are only counted. A count is written as
// one record, the latest refusal's detail followed by "(N more)", before the
// next record that is written, or once its minute is over. Entries come in
// with their texts already `shown`, so the count never cuts a command's end.
// Writes of one path by one origin are folded the same way; their count
// reads "{head} at offsets A–B (N more)" with the lowest and highest offset
// counted.
class Refusals {
public:
    using Clock = std::chrono::system_clock;

    // The entries to write for a refusal at `now`: the counts of minutes
    // that are over, then the refusal itself unless it is only counted.
    std::vector<Entry> refused(Clock::time_point now, Entry refusal, std::string_view reason);
    // The entries to write for a write of `path` at `offset` at `now`, whose
    // record is `write` and whose count starts with `head`. A write at
    // offset 0 writes the count of the path's open minute and opens another.
    std::vector<Entry> wrote(Clock::time_point now, Entry write, std::string_view head, std::string_view path,
                             std::uint64_t offset);
    // The counts not yet written, to go before a record of another kind.
    std::vector<Entry> counted();
    // The counts of the minutes that are over by `now`, which close.
    std::vector<Entry> ended(Clock::time_point now);
    bool empty() const { return minutes_.empty(); }

private:
    struct Minute {
        Clock::time_point opened;
        std::uint64_t counted = 0;
        Entry latest;
        // For writes: what the count starts with, and the offsets counted.
        std::string head;
        std::uint64_t lowest = 0;
        std::uint64_t highest = 0;
    };
    static void take_count(Minute& minute, std::vector<Entry>& out);

    // By kind, origin and reason; for writes, "write " and the whole path
    // stand for the reason.
    std::map<std::tuple<std::string, std::string, std::string>, Minute> minutes_;
};

// Up to n entries, newest first; unreadable lines are skipped.
std::vector<Entry> recent(std::size_t n);

}  // namespace veltor_agent::activity
