// Reading RTP and RTCP packets for the WebRTC stack (rtp_packets_gst.hpp).
#include "rtp_packets_gst.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/rtp/gstrtcpbuffer.h>

#include <cstddef>
#include <utility>

namespace veltor_agent::platform::webrtc {

std::vector<RtcpPacket> feedback_for(GstBuffer* buffer, std::uint32_t ssrc) {
    std::vector<RtcpPacket> out;
    GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
    if (!gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp)) return out;
    GstRTCPPacket packet;
    for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
         more = gst_rtcp_packet_move_to_next(&packet)) {
        const GstRTCPType type = gst_rtcp_packet_get_type(&packet);
        if (type == GST_RTCP_TYPE_RR) {
            ReceiverReport report;
            for (guint i = 0; i < gst_rtcp_packet_get_rb_count(&packet); ++i) {
                guint32 about = 0, highest = 0, jitter = 0, lsr = 0, dlsr = 0;
                guint8 fraction = 0;
                gint32 lost = 0;
                gst_rtcp_packet_get_rb(&packet, i, &about, &fraction, &lost, &highest, &jitter, &lsr, &dlsr);
                if (about == ssrc) report.fraction_lost.push_back(fraction);
            }
            if (!report.fraction_lost.empty()) out.emplace_back(std::move(report));
        } else if (type == GST_RTCP_TYPE_PSFB) {
            const GstRTCPFBType fb = gst_rtcp_packet_fb_get_type(&packet);
            if (fb == GST_RTCP_PSFB_TYPE_PLI && gst_rtcp_packet_fb_get_media_ssrc(&packet) == ssrc) {
                out.emplace_back(PictureLoss{});
            } else if (fb == GST_RTCP_PSFB_TYPE_FIR) {
                // Each FCI entry: the SSRC asked for, a sequence number, padding.
                const guint8* fci = gst_rtcp_packet_fb_get_fci(&packet);
                const std::size_t entries = gst_rtcp_packet_fb_get_fci_length(&packet) / 2;
                for (std::size_t i = 0; fci != nullptr && i < entries; ++i) {
                    if (GST_READ_UINT32_BE(fci + i * 8) == ssrc) {
                        out.emplace_back(FullIntraRequest{});
                        break;
                    }
                }
            }
        }
    }
    gst_rtcp_buffer_unmap(&rtcp);
    return out;
}

std::optional<RtpHeader> rtp_header(GstBuffer* buffer) {
    std::uint8_t head[12];
    if (gst_buffer_extract(buffer, 0, head, sizeof head) != sizeof head) return std::nullopt;
    // RTP version 2, and not one of the RTCP packet types 192 to 223.
    if ((head[0] & 0xc0) != 0x80 || (head[1] >= 192 && head[1] <= 223)) return std::nullopt;
    return RtpHeader{(head[1] & 0x80) != 0, GST_READ_UINT32_BE(head + 4), GST_READ_UINT32_BE(head + 8)};
}

}  // namespace veltor_agent::platform::webrtc
