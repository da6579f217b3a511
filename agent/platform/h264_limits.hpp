// Limits of H.264 level 5.2, the highest level that decoders are commonly
// required to support. Rates beyond them make an encoder refuse its settings
// or label the stream with a level that viewers refuse, so the encoders hold
// their rates within them.
#pragma once

#include <cstdint>

namespace veltor_agent::platform {

inline constexpr std::uint32_t LEVEL_MAX_BITRATE_BPS = 240'000'000;  // baseline profile
inline constexpr double LEVEL_MAX_MACROBLOCKS_PER_SECOND = 2'073'600;

}  // namespace veltor_agent::platform
