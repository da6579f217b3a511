#include "screen_capture.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace veltor_agent::platform {
namespace {

std::uint32_t max_width(Resolution resolution) {
    switch (resolution) {
    case Resolution::P720: return 1280;
    case Resolution::P1080: return 1920;
    case Resolution::P1440: return 2560;
    case Resolution::Native: break;
    }
    return UINT32_MAX;
}

constexpr std::int32_t kMinFrameSide = 16;

std::uint32_t round_down_even(std::uint32_t n) { return n & ~1u; }

}  // namespace

veltor::Error refused(std::string_view reason, std::optional<veltor::Error> detail) {
    const std::string text(reason);
    veltor::Error error = detail ? detail->context(text) : veltor::Error(text);
    return std::move(error).with_code(text);
}

bool usable(const BgraFrame& frame) {
    if (frame.width < kMinFrameSide || frame.height < kMinFrameSide) return false;
    return frame.bytes.size() >= std::size_t(frame.width) * std::size_t(frame.height) * 4;
}

FrameSize output_size(FrameSize display, Resolution resolution) {
    if (display.width == 0 || display.height == 0) return {};
    const std::uint32_t width = std::min(display.width, max_width(resolution));
    const auto height = static_cast<std::uint32_t>(std::uint64_t{display.height} * width / display.width);
    return {round_down_even(width), round_down_even(height)};
}

}  // namespace veltor_agent::platform
