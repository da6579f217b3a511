// The RTP header extension through which a sender tells a browser how long
// it may hold video frames before showing them. Screen video asks for no
// delay at all: the browser then shows each frame as soon as it is decoded
// instead of smoothing playback with a jitter buffer, which for a remote
// desktop only adds to the time between an input and its effect.
#pragma once

#include <gst/rtp/rtp.h>

#include <string_view>

namespace veltor_agent::platform::webrtc {

inline constexpr std::string_view kPlayoutDelayUri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// A new extension that writes a delay of 0 to 0 ms into every packet.
GstRTPHeaderExtension* make_playout_delay_extension();

}  // namespace veltor_agent::platform::webrtc
