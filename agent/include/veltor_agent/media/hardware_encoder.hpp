// The hardware H.264 encoder: a compression session that turns one BGRA
// picture into one Annex-B access unit per call, synchronously.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "veltor/error.hpp"

namespace veltor_agent::platform {
class CompressionSession;
struct SampleBuffer;
using OSStatus = std::int32_t;
}  // namespace veltor_agent::platform

namespace veltor_agent::hardware_encoder {

// Where the session's output callback leaves a frame's Annex-B bytes for the
// encoder to take. Its address is the callback's context, so it lives on the
// heap and never moves while the session exists.
struct OutputBuffer {
    std::mutex mutex;
    std::vector<std::uint8_t> bytes;
};

class HardwareEncoder {
public:
    // A baseline, real-time session without frame reordering, at most 4
    // seconds between key frames. Width and height are even; fps at least 1.
    static veltor::Result<HardwareEncoder> create(std::size_t width, std::size_t height, std::uint32_t fps,
                                                  std::uint32_t bitrate_bps);
    HardwareEncoder(HardwareEncoder&&) noexcept;
    HardwareEncoder& operator=(HardwareEncoder&&) noexcept;
    // Invalidates and releases the session, then frees the output buffer.
    ~HardwareEncoder();

    // One frame of the size given to create(), BGRA rows of width * 4 bytes.
    // Returns the frame's Annex-B bytes; empty when the session dropped it.
    veltor::Result<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> picture, std::size_t width,
                                                     std::size_t height, bool force_key);
    // Takes effect from the next frame.
    void set_average_bitrate(std::uint32_t bitrate_bps);

    std::uint64_t frames_encoded() const { return frame_counter_; }

private:
    HardwareEncoder(std::unique_ptr<OutputBuffer> output, std::unique_ptr<platform::CompressionSession> session,
                    std::int32_t fps);
    void release();

    std::unique_ptr<OutputBuffer> output_;
    std::unique_ptr<platform::CompressionSession> session_;
    std::uint64_t frame_counter_ = 0;
    std::int32_t fps_ = 1;
};

// The session's output callback (`context` is the OutputBuffer): writes the
// frame as Annex B into the buffer, replacing what it held, with the
// parameter sets in front on a key frame. A failed or dropped frame leaves
// the buffer as it is.
void on_frame(void* context, platform::OSStatus status, const platform::SampleBuffer* sample);

}  // namespace veltor_agent::hardware_encoder
