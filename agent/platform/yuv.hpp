// BGRA to YUV 4:2:0 conversion for the H.264 encoders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace veltor_agent::platform {

// A YUV 4:2:0 picture whose planes have no row padding: the luma plane has
// rows of `width` bytes, each chroma plane rows of `width / 2`.
struct I420Picture {
    I420Picture(std::size_t width_, std::size_t height_);

    std::size_t width;
    std::size_t height;
    std::vector<std::uint8_t> y;
    std::vector<std::uint8_t> u;
    std::vector<std::uint8_t> v;
};

// ITU-R BT.601 limited range in integer form; alpha is ignored. `bgra` holds
// at least out.width * out.height * 4 bytes of tightly packed rows; both sides
// of `out` are even and at most 16384.
void bgra_to_i420(std::span<const std::uint8_t> bgra, I420Picture& out);

}  // namespace veltor_agent::platform
