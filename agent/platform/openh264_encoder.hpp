// A thin binding of the OpenH264 encoder. Its headers stay out of this one:
// they define NAL_* names that clash with x264's.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/yuv.hpp"
#include "veltor/error.hpp"

namespace veltor_agent::platform {

// Rate control on bitrate for real-time screen content, one spatial and one
// temporal layer, an IDR picture every 4 seconds' worth of frames, frame
// skipping allowed.
class OpenH264Encoder {
public:
    static veltor::Result<OpenH264Encoder> create(std::uint32_t bitrate_bps, std::uint32_t fps);
    OpenH264Encoder(OpenH264Encoder&&) noexcept;
    OpenH264Encoder& operator=(OpenH264Encoder&&) noexcept;
    ~OpenH264Encoder();

    // Encodes one picture into Annex B, all layers in order; empty when the
    // encoder skips the picture. The picture size is applied at the first
    // call (and again when it changes); sides beyond 3840x2160 in either
    // orientation are refused.
    veltor::Result<std::vector<std::uint8_t>> encode(const I420Picture& picture, std::int64_t timestamp_ms);
    // Makes the next picture an IDR picture.
    void force_intra_frame();

private:
    struct Impl;
    explicit OpenH264Encoder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace veltor_agent::platform
