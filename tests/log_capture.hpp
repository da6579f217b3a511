// Captures what every logger writes while a test runs, as "level target: text"
// lines, and puts standard output back as the only sink afterwards.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "veltor/log.hpp"

namespace veltor_test {

class LogCapture {
public:
    LogCapture() { veltor::log::set_sinks({sink_}); }
    // Also applies `directives` (such as "info,veltor_agent::host=debug") and
    // drops them again afterwards.
    explicit LogCapture(std::string_view directives) : LogCapture() {
        veltor::log::set_directives(veltor::log::parse_directives(directives).value());
        resets_directives_ = true;
    }
    ~LogCapture() {
        if (resets_directives_) veltor::log::set_directives({});
        veltor::log::set_sinks({std::make_shared<spdlog::sinks::stdout_sink_mt>()});
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every line so far, each ending in a line break.
    std::string text() const { return sink_->text(); }

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(text());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    bool has(std::string_view line) const { return count(line) > 0; }
    std::size_t count(std::string_view line) const {
        const auto all = lines();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
    }

private:
    // Loggers write from any thread; the text is read under the sink's own lock.
    class TextSink final : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::string text() {
            std::lock_guard lock(mutex_);
            return text_;
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            const auto level = spdlog::level::to_string_view(msg.level);
            text_.append(level.data(), level.size()).append(" ");
            text_.append(msg.logger_name.data(), msg.logger_name.size()).append(": ");
            text_.append(msg.payload.data(), msg.payload.size()).append("\n");
        }
        void flush_() override {}

    private:
        std::string text_;
    };

    std::shared_ptr<TextSink> sink_ = std::make_shared<TextSink>();
    bool resets_directives_ = false;
};

}  // namespace veltor_test
