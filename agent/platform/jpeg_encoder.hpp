// The baseline JPEG encoder, served by libjpeg-turbo.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "veltor/error.hpp"

namespace veltor_agent::platform {

// Below this quality chroma is subsampled 2 x 2; from it on every pixel keeps
// its own colour, which is what keeps coloured text readable at high quality.
inline constexpr int kFullChromaQuality = 90;

// A baseline JPEG file of `rgb`: width * height pixels of 3 bytes (red, green,
// blue), rows top first. `quality` (1 to 100) scales the standard's example
// quantisation tables; the standard Huffman tables are used, never optimised
// ones. The error carries the library's own text.
veltor::Result<std::vector<std::uint8_t>> encode_jpeg(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                                      std::uint32_t height, int quality);

}  // namespace veltor_agent::platform
