// The compression session served by libx264. x264.h must stay out of every
// file that includes OpenH264's headers: both define the NAL_* names.
#include "platform/compression_session.hpp"

#include <x264.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>
#include <thread>

#include "platform/h264_limits.hpp"
#include "platform/trial_trace.hpp"
#include "platform/yuv.hpp"
#include "veltor/log.hpp"

namespace veltor_agent::platform {
namespace {

constexpr std::size_t MAX_SIDE = 16384;

// The fastest preset: a real-time session must keep up with 60 frames per
// second at 1080p on one core; the compression it gives up is paid back by the
// rate control holding the average bitrate.
constexpr const char* REALTIME_PRESET = "ultrafast";
constexpr const char* REALTIME_TUNE = "zerolatency";
constexpr const char* OFFLINE_PRESET = "medium";
// zerolatency cuts every frame into one slice per worker thread and waits for
// the last slice, with a worker per core unless told otherwise. Past four the
// fixed cost of each frame and of waking the workers outweighs the shorter
// slices (a 1080p desktop frame took 4.0 ms with eight workers and 2.6-2.9 ms
// with three to five, on an 8-core machine with the encoder at real-time
// priority), and on a busy machine every further worker is one more that may
// not get a core in time.
constexpr unsigned MAX_REALTIME_THREADS = 4;

constexpr int NAL_TYPE_SPS = 7;
constexpr int NAL_TYPE_PPS = 8;
constexpr std::size_t LENGTH_PREFIX = 4;

int to_int(double value) {
    if (!(value > 0)) return 0;
    return value >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(value);
}

}  // namespace

struct CompressionSession::Impl {
    Impl(std::size_t w, std::size_t h, OutputCallback cb, void* ctx)
        : width(w), height(h), callback(cb), context(ctx), picture(w, h) {}
    ~Impl() { close(); }

    void close() {
        if (encoder != nullptr) x264_encoder_close(encoder);
        encoder = nullptr;
    }

    OSStatus set_property(Property key, const PropertyValue& value);
    OSStatus prepare();
    OSStatus encode(const PixelBuffer& pixels, MediaTime presentation_time, bool force_key);
    OSStatus complete();
    OSStatus keep_parameter_sets();
    void apply_bitrate(x264_param_t& param) const;
    void deliver(const x264_nal_t* nals, int bytes, bool key_frame);

    std::size_t width;
    std::size_t height;
    OutputCallback callback;
    void* context;

    bool real_time = false;
    bool allow_frame_reordering = true;
    std::optional<ProfileLevel> profile_level;
    std::int32_t average_bitrate = 0;
    double expected_frame_rate = 0;
    std::int32_t max_key_frame_interval_s = 0;

    x264_t* encoder = nullptr;
    bool invalidated = false;
    I420Picture picture;
    std::vector<std::vector<std::uint8_t>> parameter_sets;
};

OSStatus pixel_buffer_create_with_bytes(std::size_t width, std::size_t height, PixelFormat format,
                                        const std::uint8_t* base, std::size_t bytes_per_row,
                                        std::optional<PixelBuffer>& out) {
    out.reset();
    if (width == 0 || height == 0 || base == nullptr || width > MAX_SIDE || height > MAX_SIDE ||
        bytes_per_row < width * 4) {
        return ERR_PARAMETER;
    }
    out = PixelBuffer{width, height, format, base, bytes_per_row};
    return STATUS_OK;
}

OSStatus CompressionSession::create(std::size_t width, std::size_t height, OutputCallback callback, void* context,
                                    std::unique_ptr<CompressionSession>& out) {
    out.reset();
    if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0 || width > MAX_SIDE || height > MAX_SIDE ||
        callback == nullptr) {
        return ERR_PARAMETER;
    }
    auto impl = std::unique_ptr<Impl>(new (std::nothrow) Impl(width, height, callback, context));
    if (!impl) return ERR_ALLOCATION_FAILED;
    out.reset(new CompressionSession(std::move(impl)));
    return STATUS_OK;
}

CompressionSession::CompressionSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CompressionSession::~CompressionSession() { invalidate(); }

OSStatus CompressionSession::set_property(Property key, const PropertyValue& value) {
    return impl_->set_property(key, value);
}

OSStatus CompressionSession::prepare_to_encode_frames() { return impl_->prepare(); }

OSStatus CompressionSession::encode_frame(const PixelBuffer& pixels, MediaTime presentation_time,
                                          const std::optional<FrameProperties>& properties) {
    return impl_->encode(pixels, presentation_time, properties && properties->force_key_frame);
}

OSStatus CompressionSession::complete_frames() { return impl_->complete(); }

void CompressionSession::invalidate() {
    impl_->close();
    impl_->invalidated = true;
}

OSStatus CompressionSession::Impl::set_property(Property key, const PropertyValue& value) {
    if (invalidated) return ERR_INVALID_SESSION;
    if (encoder != nullptr && key != Property::AverageBitRate) return ERR_PROPERTY_NOT_SUPPORTED;
    const auto* flag = std::get_if<bool>(&value);
    const auto* number = std::get_if<std::int32_t>(&value);
    switch (key) {
        case Property::RealTime:
            if (flag == nullptr) return ERR_PARAMETER;
            real_time = *flag;
            return STATUS_OK;
        case Property::AllowFrameReordering:
            if (flag == nullptr) return ERR_PARAMETER;
            allow_frame_reordering = *flag;
            return STATUS_OK;
        case Property::ProfileLevel:
            if (!std::holds_alternative<ProfileLevel>(value)) return ERR_PARAMETER;
            profile_level = std::get<ProfileLevel>(value);
            return STATUS_OK;
        case Property::ExpectedFrameRate: {
            const auto* rate = std::get_if<double>(&value);
            if (rate == nullptr || !(*rate > 0)) return ERR_PARAMETER;
            expected_frame_rate = *rate;
            return STATUS_OK;
        }
        case Property::MaxKeyFrameIntervalDuration:
            if (number == nullptr || *number < 0) return ERR_PARAMETER;
            max_key_frame_interval_s = *number;
            return STATUS_OK;
        case Property::AverageBitRate: {
            if (number == nullptr || *number <= 0) return ERR_PARAMETER;
            average_bitrate = *number;
            if (encoder == nullptr) return STATUS_OK;
            x264_param_t param;
            x264_encoder_parameters(encoder, &param);
            apply_bitrate(param);
            return x264_encoder_reconfig(encoder, &param) < 0 ? ERR_PARAMETER : STATUS_OK;
        }
    }
    return ERR_PROPERTY_NOT_SUPPORTED;
}

// x264 changes the bitrate of a running encoder only when a VBV is set, so
// the average bitrate is also the VBV's rate. A buffer of one second lets key
// frames and scene changes spend well over the average for a frame or two
// without starving the frames after them.
void CompressionSession::Impl::apply_bitrate(x264_param_t& param) const {
    constexpr int max_kbps = static_cast<int>(LEVEL_MAX_BITRATE_BPS / 1000);
    const int kbps = std::clamp(average_bitrate / 1000, 1, max_kbps);
    param.rc.i_rc_method = X264_RC_ABR;
    param.rc.i_bitrate = kbps;
    param.rc.i_vbv_max_bitrate = kbps;
    param.rc.i_vbv_buffer_size = kbps;
}

OSStatus CompressionSession::Impl::prepare() {
    if (invalidated) return ERR_INVALID_SESSION;
    if (encoder != nullptr) return STATUS_OK;

    x264_param_t param;
    if (x264_param_default_preset(&param, real_time ? REALTIME_PRESET : OFFLINE_PRESET,
                                  real_time ? REALTIME_TUNE : nullptr) < 0) {
        return ERR_PARAMETER;
    }
    param.i_log_level = X264_LOG_NONE;
    param.i_width = static_cast<int>(width);
    param.i_height = static_cast<int>(height);
    param.i_csp = X264_CSP_I420;
    param.b_vfr_input = 0;
    if (expected_frame_rate > 0) {
        const double macroblocks = std::ceil(width / 16.0) * std::ceil(height / 16.0);
        const double rate = std::min(expected_frame_rate, LEVEL_MAX_MACROBLOCKS_PER_SECOND / macroblocks);
        // Thousandths keep rates such as 29.97 exact enough for the rate control.
        param.i_fps_num = std::max(1, to_int(std::round(rate * 1000)));
        param.i_fps_den = 1000;
    }
    if (max_key_frame_interval_s > 0) {
        const double fps = static_cast<double>(param.i_fps_num) / param.i_fps_den;
        param.i_keyint_max = std::clamp(to_int(max_key_frame_interval_s * fps), 1, X264_KEYINT_MAX_INFINITE);
    }
    if (real_time) {
        param.i_threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, MAX_REALTIME_THREADS));
    }
    if (!allow_frame_reordering) param.i_bframe = 0;
    if (average_bitrate > 0) apply_bitrate(param);
    param.b_repeat_headers = 0;
    param.b_annexb = 0;
    if (profile_level && x264_param_apply_profile(&param, "baseline") < 0) return ERR_PARAMETER;

    encoder = x264_encoder_open(&param);
    if (encoder == nullptr) return ERR_PARAMETER;
    const OSStatus status = keep_parameter_sets();
    if (status != STATUS_OK) close();
    return status;
}

OSStatus CompressionSession::Impl::keep_parameter_sets() {
    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_headers(encoder, &nals, &count) < 0) return ERR_ENCODER_MALFUNCTION;
    parameter_sets.clear();
    for (int i = 0; i < count; ++i) {
        if (nals[i].i_type != NAL_TYPE_SPS && nals[i].i_type != NAL_TYPE_PPS) continue;
        const auto size = static_cast<std::size_t>(nals[i].i_payload);
        if (size <= LENGTH_PREFIX) return ERR_ENCODER_MALFUNCTION;
        parameter_sets.emplace_back(nals[i].p_payload + LENGTH_PREFIX, nals[i].p_payload + size);
    }
    return parameter_sets.size() == 2 ? STATUS_OK : ERR_ENCODER_MALFUNCTION;
}

OSStatus CompressionSession::Impl::encode(const PixelBuffer& pixels, MediaTime presentation_time, bool force_key) {
    if (invalidated) return ERR_INVALID_SESSION;
    if (pixels.width != width || pixels.height != height || pixels.format != PixelFormat::BGRA32 ||
        pixels.base == nullptr || pixels.bytes_per_row != width * 4) {
        return ERR_PARAMETER;
    }
    if (const OSStatus status = prepare(); status != STATUS_OK) return status;

    bgra_to_i420({pixels.base, width * height * 4}, picture);
    if (trial::current != 0) trial::mark(*veltor::log::get("veltor_agent::pipeline"), trial::current, "converted");
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    in.img.plane[0] = picture.y.data();
    in.img.plane[1] = picture.u.data();
    in.img.plane[2] = picture.v.data();
    in.img.i_stride[0] = static_cast<int>(width);
    in.img.i_stride[1] = in.img.i_stride[2] = static_cast<int>(width / 2);
    in.i_type = force_key ? X264_TYPE_IDR : X264_TYPE_AUTO;
    in.i_pts = presentation_time.value;

    x264_picture_t out;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int bytes = x264_encoder_encode(encoder, &nals, &count, &in, &out);
    if (bytes < 0) return ERR_ENCODER_MALFUNCTION;
    if (bytes > 0) deliver(nals, bytes, out.b_keyframe != 0);
    return STATUS_OK;
}

OSStatus CompressionSession::Impl::complete() {
    if (invalidated) return ERR_INVALID_SESSION;
    while (encoder != nullptr && x264_encoder_delayed_frames(encoder) > 0) {
        x264_picture_t out;
        x264_nal_t* nals = nullptr;
        int count = 0;
        const int bytes = x264_encoder_encode(encoder, &nals, &count, nullptr, &out);
        if (bytes < 0) return ERR_ENCODER_MALFUNCTION;
        if (bytes > 0) deliver(nals, bytes, out.b_keyframe != 0);
    }
    return STATUS_OK;
}

// Without Annex-B start codes x264 writes each unit's 4-byte big-endian
// length in front of it, and the units of one frame lie one after another.
void CompressionSession::Impl::deliver(const x264_nal_t* nals, int bytes, bool key_frame) {
    SampleBuffer sample;
    sample.not_sync = !key_frame;
    sample.parameter_sets.emplace();
    for (const auto& set : parameter_sets) sample.parameter_sets->emplace_back(set);
    sample.data.emplace_back(nals[0].p_payload, static_cast<std::size_t>(bytes));
    callback(context, STATUS_OK, &sample);
}

}  // namespace veltor_agent::platform
