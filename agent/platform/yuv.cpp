#include "platform/yuv.hpp"

#include <libyuv/convert.h>

#include <cassert>

namespace veltor_agent::platform {

I420Picture::I420Picture(std::size_t width_, std::size_t height_)
    : width(width_), height(height_), y(width_ * height_), u(width_ / 2 * (height_ / 2)), v(u.size()) {}

// libyuv rounds where the plain integer formula truncates, so its samples may
// be one step above the formula's; in exchange it converts a 1080p frame
// about five times faster, which matters at 60 frames per second.
void bgra_to_i420(std::span<const std::uint8_t> bgra, I420Picture& out) {
    assert(out.width % 2 == 0 && out.height % 2 == 0);
    assert(out.width <= 16384 && out.height <= 16384);
    assert(bgra.size() >= out.width * out.height * 4);
    const int w = static_cast<int>(out.width);
    const int h = static_cast<int>(out.height);
    // libyuv's "ARGB" is the 32-bit word A,R,G,B in little-endian memory:
    // the bytes B, G, R, A.
    libyuv::ARGBToI420(bgra.data(), w * 4, out.y.data(), w, out.u.data(), w / 2, out.v.data(), w / 2, w, h);
}

}  // namespace veltor_agent::platform
