// Helpers for the encoder suites: synthetic BGRA pictures, the NAL unit types
// of an Annex-B access unit, and an OpenH264 decoder that checks the stream.
#pragma once

#include <wels/codec_api.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

namespace veltor_test::h264 {

inline constexpr int TYPE_SLICE = 1;
inline constexpr int TYPE_IDR = 5;
inline constexpr int TYPE_SEI = 6;
inline constexpr int TYPE_SPS = 7;
inline constexpr int TYPE_PPS = 8;

// A gradient with a bright square that moves with `frame`, so successive
// pictures differ but predict each other well.
inline std::vector<std::uint8_t> moving_picture(std::size_t width, std::size_t height, int frame) {
    std::vector<std::uint8_t> out(width * height * 4);
    const std::size_t side = std::min(width, height) / 4;
    const std::size_t left = (static_cast<std::size_t>(frame) * 4) % (width - side);
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            std::uint8_t* p = &out[(y * width + x) * 4];
            const bool square = x >= left && x < left + side && y >= height / 3 && y < height / 3 + side;
            p[0] = square ? 240 : static_cast<std::uint8_t>(x * 255 / width);
            p[1] = square ? 230 : static_cast<std::uint8_t>(y * 255 / height);
            p[2] = square ? 20 : static_cast<std::uint8_t>((x + y) * 127 / (width + height));
            p[3] = 255;
        }
    }
    return out;
}

// Pseudo-random pixels: costly to encode, so the bitrate shows in the size.
inline std::vector<std::uint8_t> noise_picture(std::size_t width, std::size_t height, std::uint32_t seed) {
    std::vector<std::uint8_t> out(width * height * 4);
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& b : out) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(state >> 24);
    }
    return out;
}

// The type of every NAL unit, in order; units start after 00 00 01 (a
// four-byte start code ends with the same three bytes).
inline std::vector<int> nal_types(std::span<const std::uint8_t> annex_b) {
    std::vector<int> types;
    for (std::size_t i = 0; i + 3 < annex_b.size(); ++i) {
        if (annex_b[i] == 0 && annex_b[i + 1] == 0 && annex_b[i + 2] == 1) {
            types.push_back(annex_b[i + 3] & 0x1f);
            i += 3;
        }
    }
    return types;
}

struct DecodedPicture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> luma;  // width * height
};

// Decodes a stream access unit by access unit, as a viewer would.
class Decoder {
public:
    Decoder() {
        if (WelsCreateDecoder(&decoder_) != 0 || decoder_ == nullptr) throw std::runtime_error("no decoder");
        SDecodingParam param{};
        param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
        if (decoder_->Initialize(&param) != 0) throw std::runtime_error("decoder initialisation failed");
    }
    ~Decoder() {
        decoder_->Uninitialize();
        WelsDestroyDecoder(decoder_);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // The picture the access unit completes, or nothing when it is refused or
    // completes none.
    std::optional<DecodedPicture> decode(std::span<const std::uint8_t> access_unit) {
        unsigned char* planes[3] = {};
        SBufferInfo info{};
        const DECODING_STATE state = decoder_->DecodeFrameNoDelay(access_unit.data(),
                                                                  static_cast<int>(access_unit.size()), planes, &info);
        if (state != dsErrorFree || info.iBufferStatus != 1) return std::nullopt;
        const auto& buffer = info.UsrData.sSystemBuffer;
        DecodedPicture out{buffer.iWidth, buffer.iHeight, {}};
        out.luma.reserve(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height));
        for (int y = 0; y < out.height; ++y) {
            const unsigned char* row = planes[0] + static_cast<std::ptrdiff_t>(y) * buffer.iStride[0];
            out.luma.insert(out.luma.end(), row, row + out.width);
        }
        return out;
    }

private:
    ISVCDecoder* decoder_ = nullptr;
};

// The luma of a BGRA picture by the BT.601 integer formula.
inline std::vector<std::uint8_t> luma_of(std::span<const std::uint8_t> bgra, std::size_t width, std::size_t height) {
    std::vector<std::uint8_t> out(width * height);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int b = bgra[i * 4], g = bgra[i * 4 + 1], r = bgra[i * 4 + 2];
        out[i] = static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b) >> 8) + 16);
    }
    return out;
}

inline double mean_abs_difference(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size() || a.empty()) return 1e9;
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(int{a[i]} - int{b[i]});
    return sum / static_cast<double>(a.size());
}

}  // namespace veltor_test::h264
