#include "veltor_agent/media/hardware_encoder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "platform/compression_session.hpp"
#include "platform/wording.hpp"

namespace veltor_agent::hardware_encoder {
namespace {

using platform::OSStatus;
using platform::STATUS_OK;

constexpr std::int32_t MAX_KEY_FRAME_INTERVAL_S = 4;
constexpr std::uint8_t START_CODE[] = {0, 0, 0, 1};
constexpr std::size_t LENGTH_FIELD = 4;

// The session takes signed 32-bit numbers; larger values are held at the top.
std::int32_t to_i32(std::uint32_t value) {
    return static_cast<std::int32_t>(std::min<std::uint32_t>(value, std::numeric_limits<std::int32_t>::max()));
}

void append_unit(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> unit) {
    out.insert(out.end(), std::begin(START_CODE), std::end(START_CODE));
    out.insert(out.end(), unit.begin(), unit.end());
}

std::uint32_t read_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Units stop at the first zero length or one that runs past the end; bytes
// too few for another length field are ignored.
void append_length_prefixed(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> data) {
    std::size_t offset = 0;
    while (data.size() - offset >= LENGTH_FIELD) {
        const std::size_t length = read_be32(data.data() + offset);
        const std::size_t unit_start = offset + LENGTH_FIELD;
        if (length == 0 || length > data.size() - unit_start) break;
        append_unit(out, data.subspan(unit_start, length));
        offset = unit_start + length;
    }
}

}  // namespace

veltor::Result<HardwareEncoder> HardwareEncoder::create(std::size_t width, std::size_t height, std::uint32_t fps,
                                                        std::uint32_t bitrate_bps) {
    auto output = std::make_unique<OutputBuffer>();
    std::unique_ptr<platform::CompressionSession> session;
    OSStatus status = platform::CompressionSession::create(width, height, &on_frame, output.get(), session);
    if (status != STATUS_OK || !session) {
        return veltor::Error(fmt::format("VTCompressionSessionCreate failed ({})", status));
    }
    const std::int32_t rate = std::max(to_i32(fps), 1);
    using platform::Property;
    // Statuses of the properties are not looked at: a session that cannot take
    // one still encodes, only less to our taste.
    session->set_property(Property::RealTime, true);
    session->set_property(Property::AllowFrameReordering, false);
    session->set_property(Property::ProfileLevel, platform::ProfileLevel::H264BaselineAutoLevel);
    session->set_property(Property::AverageBitRate, to_i32(bitrate_bps));
    session->set_property(Property::ExpectedFrameRate, static_cast<double>(rate));
    session->set_property(Property::MaxKeyFrameIntervalDuration, MAX_KEY_FRAME_INTERVAL_S);
    status = session->prepare_to_encode_frames();
    if (status != STATUS_OK) {
        session->invalidate();
        return veltor::Error(fmt::format("VTCompressionSessionPrepareToEncodeFrames failed ({})", status));
    }
    return HardwareEncoder(std::move(output), std::move(session), rate);
}

HardwareEncoder::HardwareEncoder(std::unique_ptr<OutputBuffer> output,
                                 std::unique_ptr<platform::CompressionSession> session, std::int32_t fps)
    : output_(std::move(output)), session_(std::move(session)), fps_(fps) {}

HardwareEncoder::HardwareEncoder(HardwareEncoder&& other) noexcept
    : output_(std::move(other.output_)),
      session_(std::move(other.session_)),
      frame_counter_(other.frame_counter_),
      fps_(other.fps_) {}

HardwareEncoder& HardwareEncoder::operator=(HardwareEncoder&& other) noexcept {
    if (this != &other) {
        release();
        output_ = std::move(other.output_);
        session_ = std::move(other.session_);
        frame_counter_ = other.frame_counter_;
        fps_ = other.fps_;
    }
    return *this;
}

HardwareEncoder::~HardwareEncoder() { release(); }

// The session's callbacks write into the output buffer, so the session ends
// before the buffer goes.
void HardwareEncoder::release() {
    if (session_) session_->invalidate();
    session_.reset();
    output_.reset();
}

veltor::Result<std::vector<std::uint8_t>> HardwareEncoder::encode(std::span<const std::uint8_t> picture,
                                                                  std::size_t width, std::size_t height,
                                                                  bool force_key) {
    if (picture.size() < width * 4 * height) return veltor::Error("short frame");
    {
        std::lock_guard lock(output_->mutex);
        output_->bytes.clear();
    }
    std::optional<platform::PixelBuffer> pixels;
    const OSStatus made = platform::pixel_buffer_create_with_bytes(width, height, platform::PixelFormat::BGRA32,
                                                                   picture.data(), width * 4, pixels);
    if (made != STATUS_OK || !pixels) {
        return veltor::Error(fmt::format("CVPixelBufferCreateWithBytes failed ({})", made));
    }
    std::optional<platform::FrameProperties> properties;
    if (force_key) properties = platform::FrameProperties{.force_key_frame = true};

    const platform::MediaTime presentation{static_cast<std::int64_t>(frame_counter_), fps_};
    const OSStatus submitted = session_->encode_frame(*pixels, presentation, properties);
    // Completing inside the call hands back this frame's bytes and ends the
    // session's use of the caller's picture before we return.
    const OSStatus completed = submitted == STATUS_OK ? session_->complete_frames() : submitted;
    if (submitted != STATUS_OK || completed != STATUS_OK) {
        return veltor::Error(
            fmt::format("{} encode failed ({}/{})", platform::wording::kHardwareEncoder, submitted, completed));
    }
    ++frame_counter_;
    std::vector<std::uint8_t> out;
    std::lock_guard lock(output_->mutex);
    out.swap(output_->bytes);
    return out;
}

void HardwareEncoder::set_average_bitrate(std::uint32_t bitrate_bps) {
    session_->set_property(platform::Property::AverageBitRate, to_i32(bitrate_bps));
}

void on_frame(void* context, OSStatus status, const platform::SampleBuffer* sample) {
    if (context == nullptr || status != STATUS_OK || sample == nullptr) return;
    auto& buffer = *static_cast<OutputBuffer*>(context);

    // A block in several pieces would need copying to be walked; the session
    // never makes one, so such a frame is dropped rather than handled.
    if (sample->data.size() != 1) return;
    const bool key_frame = !sample->not_sync.value_or(false);
    const bool with_sets = key_frame && sample->parameter_sets;

    // A start code takes the place of each length field, so the frame never
    // needs more than its block plus the parameter sets with their codes.
    std::size_t size = sample->data.front().size();
    if (with_sets) {
        for (const auto& set : *sample->parameter_sets) size += sizeof(START_CODE) + set.size();
    }
    std::vector<std::uint8_t> out;
    out.reserve(size);
    if (with_sets) {
        for (const auto& set : *sample->parameter_sets) append_unit(out, set);
    }
    append_length_prefixed(out, sample->data.front());

    std::lock_guard lock(buffer.mutex);
    buffer.bytes = std::move(out);
}

}  // namespace veltor_agent::hardware_encoder
