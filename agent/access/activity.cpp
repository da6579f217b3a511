#include "veltor_agent/access/activity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <tuple>

#include <nlohmann/json.hpp>

#include "veltor/fs.hpp"
#include "veltor/json.hpp"
#include "veltor/log.hpp"
#include "veltor/loggable.hpp"
#include "veltor_agent/host/state_dir.hpp"
#include "veltor/utf8.hpp"

namespace veltor_agent::activity {
namespace {

constexpr std::uintmax_t kTrimAbove = 524288;
constexpr std::size_t kKeepLines = 1000;
// Room in the log line for a whole record text: kRecordChars characters, each
// at most six bytes once escaped, the "…" and a refusal count.
constexpr std::size_t kLoggedBytes = kRecordChars * 6 + 32;
// How long the refusals after the first of their kind are only counted.
constexpr auto kRefusalMinute = std::chrono::seconds(60);
// The log names who came in and what agents did: nobody else may read it.
constexpr unsigned kLogMode = 0600;

std::filesystem::path log_path() { return state_dir() / "activity.log"; }

// Held around every append and every trim, so that a trim, which rewrites the
// file from a read made just before, cannot drop an entry appended meanwhile;
// it guards the refusal counts as well.
std::mutex& file_mutex() {
    static std::mutex mutex;
    return mutex;
}

// The refusals being counted, by the log they are to be written to.
std::map<std::filesystem::path, Refusals>& refusals_by_log() {
    static std::map<std::filesystem::path, Refusals> by_log;
    return by_log;
}

std::uint64_t unix_seconds(Refusals::Clock::time_point at) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

Entry prepared(Refusals::Clock::time_point now, std::string_view kind, std::string_view origin,
               std::string_view detail) {
    return Entry{unix_seconds(now), std::string(kind), shown(origin), shown(detail)};
}

// Bidi controls (Unicode's Bidi_Control) and the characters that take no
// width: what could make a record read otherwise than it is.
bool invisible(char32_t c) {
    return c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// Lines end at "\n", with a "\r" before it dropped; a final line break does
// not start another line. The lines are kept as bytes, valid UTF-8 or not.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    }
    return lines;
}

// One write() on an O_APPEND descriptor puts the whole line at the end of the
// file in one piece, even when other processes append to the same log.
void append_line(const std::filesystem::path& path, std::string_view line) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogMode);
    if (fd < 0) return;
    // A log created before it was kept private is narrowed on its next entry.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & 07777 & ~kLogMode) != 0) {
        (void)::fchmod(fd, st.st_mode & 07777 & kLogMode);
    }
    ssize_t written = 0;
    do {
        written = ::write(fd, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    ::close(fd);
}

void trim_if_large(const std::filesystem::path& path) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec || size <= kTrimAbove) return;
    const auto content = veltor::fs::read(path);
    if (!content) return;
    const auto lines = split_lines(*content);
    const std::size_t first = lines.size() > kKeepLines ? lines.size() - kKeepLines : 0;
    std::string kept;
    kept.reserve(content->size());
    for (std::size_t i = first; i < lines.size(); ++i) {
        kept += lines[i];
        kept += '\n';
    }
    auto temp = path;
    temp += ".tmp";
    (void)veltor::fs::replace(path, temp, kept, kLogMode);
}

// Called with file_mutex() held.
void write_entries(const std::filesystem::path& path, const std::vector<Entry>& entries) {
    if (entries.empty()) return;
    const auto logger = veltor::log::get("veltor_agent::activity");
    (void)create_state_dir(path.parent_path());
    for (const Entry& entry : entries) {
        logger->info("activity: {} origin={} {}", veltor::loggable(entry.kind, kLoggedBytes),
                     veltor::loggable(entry.origin, kLoggedBytes), veltor::loggable(entry.detail, kLoggedBytes));
        append_line(path, to_json(entry) + "\n");
    }
    trim_if_large(path);
}

// The counts whose minute is over, written before the log is read.
void write_ended_counts(const std::filesystem::path& path) {
    std::lock_guard lock(file_mutex());
    auto& by_log = refusals_by_log();
    const auto counting = by_log.find(path);
    if (counting == by_log.end()) return;
    write_entries(path, counting->second.ended(Refusals::Clock::now()));
    if (counting->second.empty()) by_log.erase(counting);
}

// A repeated key of the entry itself makes the line unreadable; "ts" is a
// non-negative integer without fraction or exponent.
constexpr auto kEntryFields = std::tuple{
    veltor::json::required("ts", &Entry::ts),
    veltor::json::required("kind", &Entry::kind),
    veltor::json::required("origin", &Entry::origin),
    veltor::json::required("detail", &Entry::detail),
};

// Lines are read back as they were written; only the size bound differs
// from the reader's default, so that no entry we wrote is ever unreadable.
constexpr veltor::json::Options kLineOptions{.max_bytes = std::size_t{16} << 20, .byte_order_mark = true};

}  // namespace

nlohmann::ordered_json to_object(const Entry& entry) {
    nlohmann::ordered_json object;
    object["ts"] = entry.ts;
    object["kind"] = entry.kind;
    object["origin"] = entry.origin;
    object["detail"] = entry.detail;
    return object;
}

std::string to_json(const Entry& entry) {
    // Texts come from peers and agents; a byte sequence that is not UTF-8
    // becomes U+FFFD rather than costing the entry.
    return veltor::json::dump_lossy(to_object(entry));
}

std::optional<Entry> parse_line(std::string_view line) {
    auto doc = veltor::json::parse(line, kLineOptions);
    if (!doc) return std::nullopt;
    auto entry = veltor::json::read_record(*doc, kEntryFields);
    if (!entry) return std::nullopt;
    return std::move(entry).value();
}

std::string cut(std::string_view text, std::size_t limit) {
    const std::size_t head = limit / 2;
    const std::size_t tail = limit - head;
    // Where the last `tail` characters start, as a ring: a text of megabytes
    // is cut without a list of all its characters.
    std::vector<std::size_t> tail_starts(std::max<std::size_t>(tail, 1));
    std::size_t head_end = text.size();
    std::size_t chars = 0;
    char32_t code = 0;
    for (std::size_t i = 0; i < text.size(); ++chars) {
        if (chars == head) head_end = i;
        tail_starts[chars % tail_starts.size()] = i;
        // A stray byte that is not UTF-8 counts as one character; the record
        // writes it as U+FFFD.
        const std::size_t len = veltor::utf8::decode(text, i, &code);
        i += len == 0 ? 1 : len;
    }
    if (chars <= limit) return std::string(text);
    const std::size_t tail_start = tail == 0 ? text.size() : tail_starts[(chars - tail) % tail_starts.size()];
    return std::string(text.substr(0, head_end)) + "\xe2\x80\xa6" + std::string(text.substr(tail_start));  // U+2026
}

std::string escape_invisible(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char32_t code = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = veltor::utf8::decode(text, i, &code);
        if (len == 0) {
            out += text[i++];
            continue;
        }
        if (invisible(code)) {
            std::array<char, 8> escaped{};
            std::snprintf(escaped.data(), escaped.size(), "\\u%04x", static_cast<unsigned>(code));
            out += escaped.data();
        } else {
            out += text.substr(i, len);
        }
        i += len;
    }
    return out;
}

std::string shown(std::string_view text) { return escape_invisible(cut(text)); }

std::vector<Entry> Refusals::refused(Clock::time_point now, Entry refusal, std::string_view reason) {
    std::vector<Entry> out = ended(now);
    refusal.ts = unix_seconds(now);
    auto key = std::make_tuple(refusal.kind, refusal.origin, std::string(reason));
    if (const auto open = minutes_.find(key); open != minutes_.end()) {
        open->second.counted += 1;
        open->second.latest = std::move(refusal);
        return out;
    }
    out.push_back(refusal);
    minutes_.emplace(std::move(key), Minute{now, 0, std::move(refusal)});
    return out;
}

std::vector<Entry> Refusals::wrote(Clock::time_point now, Entry write, std::string_view head,
                                   std::string_view path, std::uint64_t offset) {
    std::vector<Entry> out = ended(now);
    write.ts = unix_seconds(now);
    auto key = std::make_tuple(write.kind, write.origin, "write " + std::string(path));
    if (const auto open = minutes_.find(key); open != minutes_.end()) {
        Minute& minute = open->second;
        if (offset != 0) {
            minute.lowest = minute.counted == 0 ? offset : std::min(minute.lowest, offset);
            minute.highest = minute.counted == 0 ? offset : std::max(minute.highest, offset);
            minute.counted += 1;
            minute.latest = std::move(write);
            return out;
        }
        take_count(minute, out);
        minutes_.erase(open);
    }
    out.push_back(write);
    minutes_.emplace(std::move(key), Minute{now, 0, std::move(write), std::string(head), 0, 0});
    return out;
}

std::vector<Entry> Refusals::counted() {
    std::vector<Entry> out;
    for (auto& [key, minute] : minutes_) take_count(minute, out);
    return out;
}

std::vector<Entry> Refusals::ended(Clock::time_point now) {
    std::vector<Entry> out;
    for (auto it = minutes_.begin(); it != minutes_.end();) {
        // A clock set back ends the minute as well.
        if (now >= it->second.opened && now - it->second.opened < kRefusalMinute) {
            ++it;
            continue;
        }
        take_count(it->second, out);
        it = minutes_.erase(it);
    }
    return out;
}

void Refusals::take_count(Minute& minute, std::vector<Entry>& out) {
    if (minute.counted == 0) return;
    Entry summary = minute.latest;
    if (!minute.head.empty()) {
        // "A–B", with U+2013 between the offsets.
        summary.detail = minute.head + " at offsets " + std::to_string(minute.lowest) + "\xe2\x80\x93" +
                         std::to_string(minute.highest);
    }
    if (!summary.detail.empty()) summary.detail += ' ';
    summary.detail += "(" + std::to_string(minute.counted) + " more)";
    out.push_back(std::move(summary));
    minute.counted = 0;
}

void record(std::string_view kind, std::string_view origin, std::string_view detail) {
    const auto now = Refusals::Clock::now();
    std::vector<Entry> entries;
    std::lock_guard lock(file_mutex());
    const auto path = log_path();
    auto& by_log = refusals_by_log();
    if (const auto counting = by_log.find(path); counting != by_log.end()) entries = counting->second.counted();
    entries.push_back(prepared(now, kind, origin, detail));
    write_entries(path, entries);
}

void record_refusal(std::string_view kind, std::string_view origin, std::string_view detail,
                    std::string_view reason) {
    const auto now = Refusals::Clock::now();
    std::lock_guard lock(file_mutex());
    const auto path = log_path();
    write_entries(path, refusals_by_log()[path].refused(now, prepared(now, kind, origin, detail), reason));
}

void record_write(std::string_view origin, std::string_view path, std::uint64_t offset) {
    const auto now = Refusals::Clock::now();
    const std::string head = shown("write " + std::string(path));
    const std::string detail =
        "write " + std::string(path) + (offset == 0 ? "" : " at offset " + std::to_string(offset));
    std::lock_guard lock(file_mutex());
    const auto log = log_path();
    write_entries(log, refusals_by_log()[log].wrote(now, prepared(now, "agent", origin, detail), head, path, offset));
}

std::vector<Entry> recent(std::size_t n) {
    std::vector<Entry> entries;
    if (n == 0) return entries;
    const auto path = log_path();
    write_ended_counts(path);
    const auto content = veltor::fs::read(path);
    if (!content) return entries;
    const auto lines = split_lines(*content);
    for (auto it = lines.rbegin(); it != lines.rend() && entries.size() < n; ++it) {
        if (auto entry = parse_line(*it)) entries.push_back(std::move(*entry));
    }
    return entries;
}

}  // namespace veltor_agent::activity
