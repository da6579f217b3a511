// x264.h must stay out of this file: both libraries define the NAL_* names.
#include "platform/openh264_encoder.hpp"

#include <fmt/format.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "platform/h264_limits.hpp"

namespace veltor_agent::platform {
namespace {

constexpr int MAX_LONG_SIDE = 3840;
constexpr int MAX_SHORT_SIDE = 2160;
constexpr unsigned KEY_FRAME_INTERVAL_S = 4;

unsigned saturating_mul(unsigned a, unsigned b) { return b != 0 && a > UINT_MAX / b ? UINT_MAX : a * b; }

}  // namespace

struct OpenH264Encoder::Impl {
    ~Impl() {
        if (encoder == nullptr) return;
        if (initialized) encoder->Uninitialize();
        WelsDestroySVCEncoder(encoder);
    }

    veltor::Status initialize(int width, int height) {
        if (initialized) encoder->Uninitialize();
        initialized = false;
        params.iPicWidth = params.sSpatialLayers[0].iVideoWidth = width;
        params.iPicHeight = params.sSpatialLayers[0].iVideoHeight = height;
        // The library's notes about its own defaults would go to standard
        // error, outside our log.
        int trace = WELS_LOG_ERROR;
        encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
        if (const int rc = encoder->InitializeExt(&params); rc != 0) {
            return veltor::Error(fmt::format("OpenH264 initialisation failed ({})", rc));
        }
        initialized = true;
        return {};
    }

    ISVCEncoder* encoder = nullptr;
    SEncParamExt params{};
    bool initialized = false;
};

veltor::Result<OpenH264Encoder> OpenH264Encoder::create(std::uint32_t bitrate_bps, std::uint32_t fps) {
    auto impl = std::make_unique<Impl>();
    if (const int rc = WelsCreateSVCEncoder(&impl->encoder); rc != 0 || impl->encoder == nullptr) {
        return veltor::Error(fmt::format("OpenH264 encoder could not be created ({})", rc));
    }
    SEncParamExt& p = impl->params;
    impl->encoder->GetDefaultParams(&p);
    const int bitrate = static_cast<int>(std::clamp<std::uint32_t>(bitrate_bps, 1, LEVEL_MAX_BITRATE_BPS));
    const auto rate = static_cast<float>(std::max<std::uint32_t>(fps, 1));
    p.iUsageType = SCREEN_CONTENT_REAL_TIME;
    p.iRCMode = RC_BITRATE_MODE;
    p.iTargetBitrate = bitrate;
    p.fMaxFrameRate = rate;
    p.uiIntraPeriod = saturating_mul(std::max<std::uint32_t>(fps, 1), KEY_FRAME_INTERVAL_S);
    p.bEnableFrameSkip = true;
    p.iSpatialLayerNum = 1;
    p.iTemporalLayerNum = 1;
    p.sSpatialLayers[0].fFrameRate = rate;
    p.sSpatialLayers[0].iSpatialBitrate = bitrate;
    return OpenH264Encoder(std::move(impl));
}

OpenH264Encoder::OpenH264Encoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OpenH264Encoder::OpenH264Encoder(OpenH264Encoder&&) noexcept = default;
OpenH264Encoder& OpenH264Encoder::operator=(OpenH264Encoder&&) noexcept = default;
OpenH264Encoder::~OpenH264Encoder() = default;

veltor::Result<std::vector<std::uint8_t>> OpenH264Encoder::encode(const I420Picture& picture,
                                                                  std::int64_t timestamp_ms) {
    const auto [shorter, longer] = std::minmax(picture.width, picture.height);
    if (longer > MAX_LONG_SIDE || shorter > MAX_SHORT_SIDE) {
        return veltor::Error("Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");
    }
    const int width = static_cast<int>(picture.width);
    const int height = static_cast<int>(picture.height);
    if (!impl_->initialized || impl_->params.iPicWidth != width || impl_->params.iPicHeight != height) {
        if (auto status = impl_->initialize(width, height); !status) return status.error();
    }

    SSourcePicture source{};
    source.iColorFormat = videoFormatI420;
    source.iPicWidth = width;
    source.iPicHeight = height;
    source.iStride[0] = width;
    source.iStride[1] = source.iStride[2] = width / 2;
    // The encoder only reads the planes.
    source.pData[0] = const_cast<unsigned char*>(picture.y.data());
    source.pData[1] = const_cast<unsigned char*>(picture.u.data());
    source.pData[2] = const_cast<unsigned char*>(picture.v.data());
    source.uiTimeStamp = timestamp_ms;

    SFrameBSInfo info{};
    if (const int rc = impl_->encoder->EncodeFrame(&source, &info); rc != 0) {
        return veltor::Error(fmt::format("OpenH264 encode failed ({})", rc));
    }
    std::vector<std::uint8_t> out;
    if (info.eFrameType == videoFrameTypeSkip) return out;
    out.reserve(static_cast<std::size_t>(std::max(info.iFrameSizeInBytes, 0)));
    for (int i = 0; i < info.iLayerNum; ++i) {
        const SLayerBSInfo& layer = info.sLayerInfo[i];
        std::size_t size = 0;
        for (int n = 0; n < layer.iNalCount; ++n) size += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
        out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + size);
    }
    return out;
}

void OpenH264Encoder::force_intra_frame() { impl_->encoder->ForceIntraFrame(true); }

}  // namespace veltor_agent::platform
