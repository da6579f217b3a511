#include "veltor_agent/activity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <tuple>

#include <nlohmann/json.hpp>

#include "veltor/fs.hpp"
#include "veltor/json.hpp"
#include "veltor/log.hpp"
#include "veltor/loggable.hpp"
#include "veltor_agent/agents.hpp"
#include "veltor_agent/state_dir.hpp"
#include "veltor/utf8.hpp"

namespace veltor_agent::activity {
namespace {

constexpr std::uintmax_t kTrimAbove = 524288;
constexpr std::size_t kKeepLines = 1000;
// Room in the log line for a whole record text of kRecordChars characters
// of up to four bytes each.
constexpr std::size_t kLoggedBytes = kRecordChars * 4 + 3;
// The log names who came in and what agents did: nobody else may read it.
constexpr unsigned kLogMode = 0600;

std::filesystem::path log_path() { return state_dir() / "activity.log"; }

// Held around every append and every trim, so that a trim, which rewrites the
// file from a read made just before, cannot drop an entry appended meanwhile.
std::mutex& file_mutex() {
    static std::mutex mutex;
    return mutex;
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
    std::size_t chars = 0;
    std::size_t i = 0;
    char32_t code = 0;
    while (i < text.size()) {
        if (chars == limit) return std::string(text.substr(0, i)) + "\xe2\x80\xa6";  // U+2026
        // A stray byte that is not UTF-8 counts as one character; the record
        // writes it as U+FFFD.
        const std::size_t len = veltor::utf8::decode(text, i, &code);
        i += len == 0 ? 1 : len;
        ++chars;
    }
    return std::string(text);
}

void record(std::string_view kind, std::string_view origin, std::string_view detail) {
    const Entry entry{agents::unix_now(), std::string(kind), cut(origin), cut(detail)};
    veltor::log::get("veltor_agent::activity")
        ->info("activity: {} origin={} {}", veltor::loggable(entry.kind, kLoggedBytes),
               veltor::loggable(entry.origin, kLoggedBytes), veltor::loggable(entry.detail, kLoggedBytes));
    const std::string line = to_json(entry) + "\n";
    const auto path = log_path();
    std::lock_guard lock(file_mutex());
    (void)create_state_dir(path.parent_path());
    append_line(path, line);
    trim_if_large(path);
}

std::vector<Entry> recent(std::size_t n) {
    std::vector<Entry> entries;
    if (n == 0) return entries;
    const auto content = veltor::fs::read(log_path());
    if (!content) return entries;
    const auto lines = split_lines(*content);
    for (auto it = lines.rbegin(); it != lines.rend() && entries.size() < n; ++it) {
        if (auto entry = parse_line(*it)) entries.push_back(std::move(*entry));
    }
    return entries;
}

}  // namespace veltor_agent::activity
