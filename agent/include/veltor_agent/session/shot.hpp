// Screenshots: one still JPEG picture of the main display, or of a fixed
// synthetic picture when the test pattern is on.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "veltor/error.hpp"
#include "veltor_agent/session/pipeline.hpp"

namespace veltor_agent::platform {
class ScreenCapture;
}  // namespace veltor_agent::platform

namespace veltor_agent::shot {

struct Shot {
    std::vector<std::uint8_t> jpeg;  // a baseline JPEG file
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // The captured frame (or the test picture) before scaling.
    std::uint32_t src_width = 0;
    std::uint32_t src_height = 0;
};

// One picture of the main display (only cfg.test_pattern is read), scaled down
// to at most `max_width` held within [160, 7680] and never enlarged, encoded at
// `quality` held within [30, 95]. One screen capture runs at a time process-
// wide: a call waits for those before it, then up to 15 seconds for its own
// frame, then scales and encodes.
veltor::Result<Shot> capture(const pipeline::PipelineConfig& cfg, std::uint64_t max_width, std::uint8_t quality);

struct Deadlines {
    // For the capture thread's result, counted from when this call may capture,
    // and including any wait for an earlier capture thread that was given up on.
    std::chrono::milliseconds result{15'000};
    // For the first usable frame, counted from the start of the capture.
    std::chrono::milliseconds first_frame{8'000};
};

// The same with another screen-capture component and other deadlines.
// `screen` must outlive every capture thread started on it, including one
// whose caller stopped waiting.
veltor::Result<Shot> capture(const pipeline::PipelineConfig& cfg, std::uint64_t max_width, std::uint8_t quality,
                             platform::ScreenCapture& screen, const Deadlines& deadlines);

// The steps of a capture.

// The first usable frame of the main display, taken on the thread
// "veltor-shot" under the process-wide capture lock. A capture thread whose
// caller gave up is never stopped, but no new one starts while it runs: the
// next caller waits for it to end, within its own deadline.
veltor::Result<pipeline::CapturedFrame> grab(platform::ScreenCapture& screen, const Deadlines& deadlines);

// The fixed picture that stands in for the screen with the test pattern on.
pipeline::CapturedFrame test_picture();

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Size&) const = default;
};

// The size of the picture taken from a `source` frame.
Size target_size(Size source, std::uint64_t max_width);

// The encoder's quality for a requested one.
int jpeg_quality(std::uint8_t quality);

// `source` reduced to `target` (no larger than the source) by averaging the
// source pixels under each output pixel, rounding down: 3 bytes per pixel in
// the order red, green, blue, rows top first.
std::vector<std::uint8_t> box_scale_to_rgb(const pipeline::CapturedFrame& source, Size target);

}  // namespace veltor_agent::shot
