#include "log_setup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <chrono>
#include <ctime>
#include <mutex>

namespace veltor_desktop::logging {
namespace {

std::string_view level_text(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return "TRACE";
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return " INFO";
        case spdlog::level::warn: return " WARN";
        default: return "ERROR";
    }
}

// Appends whole lines to a file descriptor opened with O_APPEND, so lines of
// concurrent writers (and of other processes appending) never interleave.
class AppendSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit AppendSink(int fd) : fd_(fd) {}
    ~AppendSink() override { ::close(fd_); }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        const char* data = line.data();
        std::size_t left = line.size();
        while (left > 0) {
            const ssize_t n = ::write(fd_, data, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;  // a full disk loses the line, never the program
            }
            data += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    void flush_() override {}

private:
    int fd_;
};

// The log names every peer, agent command, path and viewer address, so it
// is readable by its owner alone, like the secrets beside it.
constexpr mode_t kLogMode = 0600;

// A log left by an earlier version (0666 less the umask) loses the bits
// outside kLogMode. Only a regular file of ours: the name may be a link to
// /dev/null or to a file someone else keeps.
void keep_to_owner(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
    if ((st.st_mode & 07777 & ~kLogMode) != 0) (void)::fchmod(fd, st.st_mode & kLogMode);
}

}  // namespace

void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    using namespace std::chrono;
    const auto since_epoch = msg.time.time_since_epoch();
    const auto seconds = duration_cast<std::chrono::seconds>(since_epoch);
    const auto micros = duration_cast<microseconds>(since_epoch - seconds).count();
    const std::time_t t = static_cast<std::time_t>(seconds.count());
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char stamp[40];
    const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    fmt::format_to(std::back_inserter(dest), "{}.{:06}Z ", std::string_view(stamp, n), micros);
    msg.color_range_start = dest.size();
    const std::string_view level = level_text(msg.level);
    dest.append(level.data(), level.data() + level.size());
    msg.color_range_end = dest.size();
    fmt::format_to(std::back_inserter(dest), " {}: {}\n", msg.logger_name, msg.payload);
}

std::unique_ptr<spdlog::formatter> LineFormatter::clone() const { return std::make_unique<LineFormatter>(); }

Filter choose_filter(const std::optional<std::string>& variable) {
    // Info and above everywhere. The WebRTC stack (GStreamer) writes its own
    // diagnostics through its own debug system, not through these loggers,
    // so no layer needs quieting here.
    Filter filter{veltor::log::Directives{}, std::nullopt};
    if (!variable) return filter;
    auto parsed = veltor::log::parse_directives(*variable);
    if (!parsed) {
        filter.problem = parsed.error().full();
        return filter;
    }
    filter.directives = std::move(parsed).value();
    return filter;
}

Destination install(const std::filesystem::path& state_dir, bool no_color) {
    const std::filesystem::path file = state_dir / "desktop.log";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kLogMode);
    if (fd >= 0) keep_to_owner(fd);
    spdlog::sink_ptr sink;
    Destination where = Destination::File;
    if (fd >= 0) {
        sink = std::make_shared<AppendSink>(fd);
    } else {
        auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(
            no_color ? spdlog::color_mode::never : spdlog::color_mode::always);
        sink = console;
        where = Destination::StandardOutput;
    }
    veltor::log::set_sinks({sink});
    // set_sinks gives every sink the project's own pattern; the shell's log
    // has a line format of its own.
    sink->set_formatter(std::make_unique<LineFormatter>());
    return where;
}

}  // namespace veltor_desktop::logging
