// What the peer connection reads from session descriptions: the media
// sections that local candidates are about. Plain functions over a parsed
// description, so that they need no running stack.
#pragma once

#include <gst/sdp/sdp.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltor_agent::platform::webrtc {

// What a local candidate record needs from the local description.
struct MediaIdentity {
    std::optional<std::string> mid;
    std::optional<std::string> ufrag;
};

// One entry per media section, in order; a section without its own
// "a=ice-ufrag" takes the session's.
std::vector<MediaIdentity> media_identities(const GstSDPMessage* sdp);

// A candidate line without the "a=" that an SDP attribute would carry.
std::string_view without_attribute_prefix(std::string_view candidate);

}  // namespace veltor_agent::platform::webrtc
