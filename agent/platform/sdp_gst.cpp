// Session-description reading for the peer connection (sdp_gst.hpp).
#include "sdp_gst.hpp"

#include <utility>

namespace veltor_agent::platform::webrtc {
namespace {

constexpr std::string_view kNotAnAnswer = "the answer is not a session description";

}  // namespace

veltor::Result<SdpMessage> parse_answer(std::string_view sdp) {
    // GStreamer's parser treats no text as a caller's mistake and logs it.
    if (sdp.empty()) return veltor::Error(std::string(kNotAnAnswer));
    GstSDPMessage* raw = nullptr;
    gst_sdp_message_new(&raw);
    SdpMessage message(raw);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), static_cast<guint>(sdp.size()),
                                     message.get()) != GST_SDP_OK ||
        gst_sdp_message_medias_len(message.get()) == 0) {
        return veltor::Error(std::string(kNotAnAnswer));
    }
    return message;
}

std::vector<MediaIdentity> media_identities(const GstSDPMessage* sdp) {
    const char* session_ufrag = gst_sdp_message_get_attribute_val(sdp, "ice-ufrag");
    std::vector<MediaIdentity> out;
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
        const GstSDPMedia* media = gst_sdp_message_get_media(sdp, i);
        MediaIdentity identity;
        if (const char* mid = gst_sdp_media_get_attribute_val(media, "mid")) identity.mid = mid;
        const char* ufrag = gst_sdp_media_get_attribute_val(media, "ice-ufrag");
        if (ufrag == nullptr) ufrag = session_ufrag;
        if (ufrag != nullptr) identity.ufrag = ufrag;
        out.push_back(std::move(identity));
    }
    return out;
}

std::string_view without_attribute_prefix(std::string_view candidate) {
    if (candidate.starts_with("a=")) candidate.remove_prefix(2);
    return candidate;
}

}  // namespace veltor_agent::platform::webrtc
