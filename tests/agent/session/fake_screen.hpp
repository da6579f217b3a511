// A screen-capture component whose answers and frames the test decides, for
// the suites of the pipeline and of screenshots.
#pragma once

#include <pthread.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/screen_capture.hpp"

namespace veltor_test {

// It answers as its fields say, and plays a script as a capture starts: the
// frames it hands over, then, optionally, the end of the stream. Without a
// script a capture delivers nothing until the test calls deliver() or end().
class FakeScreen final : public veltor_agent::platform::ScreenCapture {
public:
    class Stream final : public veltor_agent::platform::CaptureStream {
    public:
        explicit Stream(std::optional<veltor_agent::platform::FrameSize> first) : first_(first) {}
        void stop() override {}
        std::optional<veltor_agent::platform::FrameSize> first_frame_size() const override { return first_; }

    private:
        std::optional<veltor_agent::platform::FrameSize> first_;
    };

    bool is_supported = true;
    bool permitted = true;
    bool grants_on_request = false;
    std::optional<veltor::Error> start_error;
    bool start_throws = false;
    // What a started capture says its first frame's size will be.
    std::optional<veltor_agent::platform::FrameSize> first_frame_size;

    std::atomic<int> supported_calls{0};
    std::atomic<int> permission_requests{0};
    std::atomic<int> starts{0};

    void script(std::vector<veltor_agent::platform::BgraFrame> frames,
                std::optional<veltor_agent::platform::StreamEnd> end = {}) {
        std::lock_guard lock(mutex_);
        frames_ = std::move(frames);
        end_ = std::move(end);
    }

    // Hands a frame to the capture that started last, as a late frame would
    // come; what the sink answered.
    bool deliver(veltor_agent::platform::BgraFrame frame) { return sink().on_frame(std::move(frame)); }

    // Ends the capture that started last by itself.
    void end(const veltor_agent::platform::StreamEnd& end) { sink().on_end(end); }

    // What the last capture was started with; nothing before one started.
    std::optional<veltor_agent::platform::CaptureOptions> options() {
        std::lock_guard lock(mutex_);
        return options_;
    }
    // The name of the thread that started the last capture.
    std::string start_thread() {
        std::lock_guard lock(mutex_);
        return start_thread_;
    }

    bool supported() override {
        ++supported_calls;
        return is_supported;
    }
    bool has_permission() override { return permitted; }
    bool request_permission() override {
        ++permission_requests;
        return grants_on_request;
    }
    veltor::Result<std::unique_ptr<veltor_agent::platform::CaptureStream>> start(
        const veltor_agent::platform::CaptureOptions& options, veltor_agent::platform::CaptureSink sink) override {
        std::vector<veltor_agent::platform::BgraFrame> frames;
        std::optional<veltor_agent::platform::StreamEnd> end;
        {
            std::lock_guard lock(mutex_);
            options_ = options;
            start_thread_ = this_thread_name();
            sink_ = sink;
            frames = frames_;
            end = end_;
        }
        // Counted once deliver() reaches this capture.
        ++starts;
        if (start_throws) throw std::runtime_error("boom");
        if (start_error) return *start_error;
        bool wanted = true;
        for (auto& frame : frames) {
            wanted = sink.on_frame(std::move(frame));
            if (!wanted) break;
        }
        if (wanted && end) sink.on_end(*end);
        return std::unique_ptr<veltor_agent::platform::CaptureStream>(std::make_unique<Stream>(first_frame_size));
    }

private:
    static std::string this_thread_name() {
        char name[16] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        return name;
    }

    veltor_agent::platform::CaptureSink sink() {
        std::lock_guard lock(mutex_);
        return sink_;
    }

    std::mutex mutex_;
    std::vector<veltor_agent::platform::BgraFrame> frames_;
    std::optional<veltor_agent::platform::StreamEnd> end_;
    veltor_agent::platform::CaptureSink sink_;
    std::optional<veltor_agent::platform::CaptureOptions> options_;
    std::string start_thread_;
};

}  // namespace veltor_test
