// An H.264 compression session in the shape of the system video encoders:
// create it for a picture size, set its properties, prepare it, submit one
// BGRA frame at a time (optionally forcing a key frame), complete the pending
// frames, invalidate it. Each encoded frame reaches the output callback as
// length-prefixed NAL units (4-byte big-endian lengths) with its key-frame
// attachment and the stream's parameter sets (SPS, PPS) kept apart from the
// frame data. On Linux libx264 serves it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace veltor_agent::platform {

using OSStatus = std::int32_t;

inline constexpr OSStatus STATUS_OK = 0;
inline constexpr OSStatus ERR_PROPERTY_NOT_SUPPORTED = -12900;
inline constexpr OSStatus ERR_PARAMETER = -12902;
inline constexpr OSStatus ERR_INVALID_SESSION = -12903;
inline constexpr OSStatus ERR_ALLOCATION_FAILED = -12904;
inline constexpr OSStatus ERR_ENCODER_MALFUNCTION = -12912;

// A time as a count of 1/timescale seconds.
struct MediaTime {
    std::int64_t value = 0;
    std::int32_t timescale = 0;
};

enum class ProfileLevel { H264BaselineAutoLevel };

enum class Property {
    RealTime,                     // bool
    AllowFrameReordering,         // bool
    ProfileLevel,                 // ProfileLevel
    AverageBitRate,               // int32, bits per second; the only one that may change after preparing
    ExpectedFrameRate,            // double, frames per second
    MaxKeyFrameIntervalDuration,  // int32, seconds
};

using PropertyValue = std::variant<bool, std::int32_t, double, ProfileLevel>;

enum class PixelFormat { BGRA32 };

// Pixels in the caller's memory, not copied: the memory must outlive every
// use of the buffer by a session (until its frame is completed).
struct PixelBuffer {
    std::size_t width = 0;
    std::size_t height = 0;
    PixelFormat format = PixelFormat::BGRA32;
    const std::uint8_t* base = nullptr;
    std::size_t bytes_per_row = 0;
};

OSStatus pixel_buffer_create_with_bytes(std::size_t width, std::size_t height, PixelFormat format,
                                        const std::uint8_t* base, std::size_t bytes_per_row,
                                        std::optional<PixelBuffer>& out);

struct FrameProperties {
    bool force_key_frame = false;
};

// What the session hands its output callback for one encoded frame. The
// views are valid only during the callback.
struct SampleBuffer {
    // The frame's "not sync" attachment; absent when the frame carries none.
    std::optional<bool> not_sync;
    // The format description's H.264 parameter sets in index order, each
    // without start code or length; absent when there is no description.
    std::optional<std::vector<std::span<const std::uint8_t>>> parameter_sets;
    // The data block as its contiguous pieces, in order; empty when the frame
    // has no data block.
    std::vector<std::span<const std::uint8_t>> data;
};

// Called for every frame the session finishes, on a thread of the session's
// choosing; `sample` is null when the frame was dropped or failed.
using OutputCallback = void (*)(void* context, OSStatus status, const SampleBuffer* sample);

class CompressionSession {
public:
    // Fails with ERR_PARAMETER for an odd or empty size, or one beyond 16384.
    static OSStatus create(std::size_t width, std::size_t height, OutputCallback callback, void* context,
                           std::unique_ptr<CompressionSession>& out);
    // Releases the session, invalidating it first when that has not been done.
    ~CompressionSession();
    CompressionSession(const CompressionSession&) = delete;
    CompressionSession& operator=(const CompressionSession&) = delete;

    OSStatus set_property(Property key, const PropertyValue& value);
    OSStatus prepare_to_encode_frames();
    // Submits one frame of the session's size; presentation times increase
    // from frame to frame. Its output reaches the callback no later than the
    // next complete_frames call returns.
    OSStatus encode_frame(const PixelBuffer& pixels, MediaTime presentation_time,
                          const std::optional<FrameProperties>& properties);
    // Returns after every submitted frame has reached the callback.
    OSStatus complete_frames();
    // Ends the session's work: no callback runs afterwards and every later
    // call fails with ERR_INVALID_SESSION.
    void invalidate();

private:
    struct Impl;
    explicit CompressionSession(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace veltor_agent::platform
