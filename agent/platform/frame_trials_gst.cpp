// Input-to-frame trials through the stack (see trial_trace.hpp): a trial's
// frame is followed from the payloader to the network, and its first and last
// packets are marked as they leave.
#include <gst/rtp/gstrtpbuffer.h>

#include <utility>
#include <vector>

#include "rtp_packets_gst.hpp"
#include "webrtc_gst_internal.hpp"

namespace veltor_agent::platform::webrtc {

namespace {

// Calls `visit` with each buffer of a buffer or buffer-list probe.
template <typename Visit>
void for_each_buffer(GstPadProbeInfo* info, Visit&& visit) {
    if ((info->type & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
        visit(GST_PAD_PROBE_INFO_BUFFER(info));
        return;
    }
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; list != nullptr && i < gst_buffer_list_length(list); ++i) visit(gst_buffer_list_get(list, i));
}

constexpr auto kBufferProbes = static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST);

// The payloader's input: the trial's access unit, after the track's source has
// handed it on, gives its time stamp.
GstPadProbeReturn trial_unit_in(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto& track = *static_cast<std::shared_ptr<VideoTrack::Impl>*>(data);
    for_each_buffer(info, [&](GstBuffer* buffer) {
        const guint64 offset = GST_BUFFER_OFFSET(buffer);
        if (offset == GST_BUFFER_OFFSET_NONE || offset == 0) return;
        {
            std::lock_guard lock(track->trial_mutex);
            track->in_flight = TrialInFlight{offset, GST_BUFFER_PTS(buffer), std::nullopt, false};
        }
        trial::mark(*logger(), offset, "payloader in");
    });
    return GST_PAD_PROBE_OK;
}

// The payloader's output: packets with the unit's time stamp give the RTP
// time stamp its packets carry on the wire, where SRTP leaves it readable.
GstPadProbeReturn trial_packets_out(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto& track = *static_cast<std::shared_ptr<VideoTrack::Impl>*>(data);
    for_each_buffer(info, [&](GstBuffer* buffer) {
        std::lock_guard lock(track->trial_mutex);
        TrialInFlight& flight = track->in_flight;
        if (flight.trial == 0 || flight.rtp_time || GST_BUFFER_PTS(buffer) != flight.pts) return;
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return;
        flight.rtp_time = gst_rtp_buffer_get_timestamp(&rtp);
        gst_rtp_buffer_unmap(&rtp);
    });
    return GST_PAD_PROBE_OK;
}

void drop_track_reference(gpointer data) { delete static_cast<std::shared_ptr<VideoTrack::Impl>*>(data); }

}  // namespace

void follow_trials_through(GstElement* payloader, const std::shared_ptr<VideoTrack::Impl>& track) {
    for (const auto& [pad_name, probe] : {std::pair{"sink", &trial_unit_in}, std::pair{"src", &trial_packets_out}}) {
        GstPad* pad = gst_element_get_static_pad(payloader, pad_name);
        if (pad == nullptr) continue;
        gst_pad_add_probe(pad, kBufferProbes, probe, new std::shared_ptr<VideoTrack::Impl>(track),
                          &drop_track_reference);
        gst_object_unref(pad);
    }
}

// The ICE sink's input: the trial's first packet, and its last (the one with
// the marker bit), as the stack hands them to the network.
GstPadProbeReturn PeerConnection::Impl::trial_packets_sent(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::shared_ptr<VideoTrack::Impl> video;
    {
        std::lock_guard lock(self->mutex);
        video = self->video;
    }
    if (!video) return GST_PAD_PROBE_OK;
    for_each_buffer(info, [&](GstBuffer* buffer) {
        const std::optional<RtpHeader> header = rtp_header(buffer);
        if (!header || header->ssrc != video->ssrc) return;
        std::vector<const char*> stages;
        trial::Id trial = 0;
        {
            std::lock_guard lock(video->trial_mutex);
            TrialInFlight& flight = video->in_flight;
            if (flight.trial == 0 || flight.rtp_time != header->time) return;
            trial = flight.trial;
            if (!std::exchange(flight.first_sent, true)) stages.push_back("first packet");
            if (header->marker) {
                stages.push_back("last packet");
                flight = TrialInFlight{};
            }
        }
        const double now = trial::wall_ms();
        for (const char* stage : stages) trial::mark(*logger(), trial, stage, now);
    });
    return GST_PAD_PROBE_OK;
}

void PeerConnection::Impl::follow_trials_into(GstElement* ice_sink, Impl* self) {
    GstPad* pad = gst_element_get_static_pad(ice_sink, "sink");
    if (pad == nullptr) return;
    gst_pad_add_probe(pad, kBufferProbes, &Impl::trial_packets_sent, self, nullptr);
    gst_object_unref(pad);
    gboolean sync = FALSE;
    g_object_get(ice_sink, "sync", &sync, nullptr);
    // A sink that holds packets until their time would add a wait after the probe.
    logger()->debug("ICE sink {} packets to the clock", sync ? "holds" : "does not hold");
}

}  // namespace veltor_agent::platform::webrtc
