// What the WebRTC stack reads from the RTP and RTCP packets around our video:
// the viewer's feedback, and the clear header of an outgoing packet. Plain
// functions over buffers, so that they need no running stack.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "webrtc.hpp"

namespace veltor_agent::platform::webrtc {

// The receiver reports, picture-loss indications and full-intra requests in
// one compound RTCP packet that are about the video stream `ssrc`, in order.
// A buffer that is no RTCP gives none.
std::vector<RtcpPacket> feedback_for(GstBuffer* buffer, std::uint32_t ssrc);

struct RtpHeader {
    bool marker = false;
    std::uint32_t time = 0;
    std::uint32_t ssrc = 0;
};

// The clear header of an SRTP packet; nothing for RTCP, DTLS and anything else.
std::optional<RtpHeader> rtp_header(GstBuffer* buffer);

}  // namespace veltor_agent::platform::webrtc
