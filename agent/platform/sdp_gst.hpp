// What the peer connection reads from session descriptions: whether the
// viewer's answer is one at all, and the media sections that local candidates
// are about. Plain functions, so that they need no running stack.
#pragma once

#include <gst/sdp/sdp.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltor/error.hpp"

namespace veltor_agent::platform::webrtc {

// What a local candidate record needs from the local description.
struct MediaIdentity {
    std::optional<std::string> mid;
    std::optional<std::string> ufrag;
};

struct SdpMessageFree {
    void operator()(GstSDPMessage* message) const { gst_sdp_message_free(message); }
};
using SdpMessage = std::unique_ptr<GstSDPMessage, SdpMessageFree>;

// The answer's text as a description. GStreamer's parser takes almost any
// text, so one without a media section counts as no description: an answer
// always has one for each section of the offer.
veltor::Result<SdpMessage> parse_answer(std::string_view sdp);

// One entry per media section, in order; a section without its own
// "a=ice-ufrag" takes the session's.
std::vector<MediaIdentity> media_identities(const GstSDPMessage* sdp);

// A candidate line without the "a=" that an SDP attribute would carry.
std::string_view without_attribute_prefix(std::string_view candidate);

}  // namespace veltor_agent::platform::webrtc
