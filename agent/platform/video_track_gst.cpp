// The one H.264 video track: the elements that packetise access units for
// webrtcbin, and writing frames into them with a bound on how many may wait.
#include <gst/rtp/rtp.h>

#include <random>
#include <string>
#include <utility>

#include "playout_delay_gst.hpp"
#include "webrtc_gst_internal.hpp"

namespace veltor_agent::platform::webrtc {
namespace {

constexpr int kH264PayloadType = 96;
// The id of the playout-delay header extension in our offer and our packets.
constexpr guint kPlayoutDelayExtensionId = 6;
// Leaves room for SRTP, TURN and IPv6 headers within a 1500-byte path.
constexpr guint kRtpMtu = 1200;
// Frames that may wait while the video path is not yet negotiated (or is
// stalled). A frame that finds them all waiting is dropped and the writer is
// told, so that it sends a key frame next: the frames already waiting stay a
// chain the viewer can decode, and nothing goes missing unannounced.
constexpr guint64 kQueuedFrames = 3;

}  // namespace

veltor::Result<std::shared_ptr<VideoTrack>> PeerConnection::add_video_track() {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->closing) return veltor::Error("the peer connection is closed");
        if (impl_->offered) return veltor::Error("a video track must be added before the offer");
        if (impl_->video) return veltor::Error("the peer connection already has a video track");
    }
    auto track = std::make_shared<VideoTrack::Impl>();
    track->peer = impl_;
    std::random_device random;
    while (track->ssrc == 0) track->ssrc = random();

    GstElement* source = make_element("appsrc");
    GstElement* payloader = make_element("rtph264pay");
    GstElement* setter = make_element("capssetter");
    if (source == nullptr || payloader == nullptr || setter == nullptr) {
        for (GstElement* element : {source, payloader, setter}) {
            if (element != nullptr) gst_object_unref(gst_object_ref_sink(element));
        }
        return veltor::Error("could not create the video track");
    }

    GstCaps* h264 = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
    // No bound of the source's own: it would drop frames without a word. The
    // bound is kept by push_access_unit, which can tell the writer.
    g_object_set(source, "caps", h264, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", TRUE,
                 "max-buffers", guint64{0}, "max-bytes", guint64{0}, "max-time", guint64{0}, "block", FALSE,
                 nullptr);
    gst_caps_unref(h264);
    // SPS and PPS before every IDR, so a viewer can start at any key frame;
    // parameter sets travel with their slice in one packet where they fit.
    g_object_set(payloader, "config-interval", -1, "aggregate-mode", 1 /* zero-latency */, "pt", kH264PayloadType,
                 "ssrc", track->ssrc, "mtu", kRtpMtu, "auto-header-extension", FALSE, nullptr);
    // Every packet asks the viewer to show its frame without delay; the offer
    // names the extension under the same id (the codec preference below).
    GstRTPHeaderExtension* playout_delay = make_playout_delay_extension();
    gst_rtp_header_extension_set_id(playout_delay, kPlayoutDelayExtensionId);
    g_signal_emit_by_name(payloader, "add-extension", playout_delay);
    gst_object_unref(playout_delay);
    // Encoders write constrained baseline as 42c0.., browsers and our codec
    // preference as 42e0..; the same profile, but caps negotiation compares text.
    GstCaps* profile = gst_caps_from_string("application/x-rtp,profile-level-id=(string)42e01f");
    g_object_set(setter, "caps", profile, "join", TRUE, "replace", FALSE, nullptr);
    gst_caps_unref(profile);

    gst_bin_add_many(GST_BIN(impl_->pipeline), source, payloader, setter, nullptr);
    if (!gst_element_link_many(source, payloader, setter, nullptr)) {
        return veltor::Error("could not link the video track");
    }

    // The pad first, then its transceiver: adding a transceiver and then
    // requesting a pad gives the offer two video sections.
    GstPad* sink = gst_element_request_pad_simple(impl_->webrtc, "sink_%u");
    if (sink == nullptr) return veltor::Error("the WebRTC stack refused a video track");
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(sink, "transceiver", &transceiver, nullptr);
    // The SSRC in the preference puts the stream id into the offer.
    GstCaps* preference = gst_caps_new_simple(
        "application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING, "H264", "clock-rate",
        G_TYPE_INT, 90000, "payload", G_TYPE_INT, kH264PayloadType, "level-asymmetry-allowed", G_TYPE_STRING, "1",
        "packetization-mode", G_TYPE_STRING, "1", "profile-level-id", G_TYPE_STRING, "42e01f", "ssrc", G_TYPE_UINT,
        track->ssrc, nullptr);
    const std::string playout_delay_uri(kPlayoutDelayUri);
    gst_caps_set_simple(preference, ("extmap-" + std::to_string(kPlayoutDelayExtensionId)).c_str(), G_TYPE_STRING,
                        playout_delay_uri.c_str(), nullptr);
    g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
                 preference, "do-nack", TRUE, nullptr);
    gst_caps_unref(preference);
    g_object_set(sink, "msid", std::string(kVideoStreamId).c_str(), nullptr);
    const GText track_id(gst_object_get_name(GST_OBJECT(transceiver)));
    gst_object_unref(transceiver);

    GstPad* setter_out = gst_element_get_static_pad(setter, "src");
    const GstPadLinkReturn linked = gst_pad_link(setter_out, sink);
    gst_object_unref(setter_out);
    gst_object_unref(sink);
    if (linked != GST_PAD_LINK_OK) return veltor::Error("could not link the video track to the WebRTC stack");
    if (trial::wanted(*logger())) follow_trials_through(payloader, track);
    for (GstElement* element : {setter, payloader, source}) gst_element_sync_state_with_parent(element);

    track->source = GST_APP_SRC(gst_object_ref(source));
    {
        std::lock_guard lock(impl_->mutex);
        impl_->video = track;
    }
    return std::make_shared<VideoTrack>(track_id ? track_id.get() : "", track);
}

VideoTrack::VideoTrack(std::string track_id, std::shared_ptr<Impl> impl)
    : track_id_(std::move(track_id)), impl_(std::move(impl)) {}

namespace {

// Hands `buffer` to the track's source, which takes it over either way, or
// drops it when kQueuedFrames frames already wait. The check and the push
// happen under the track's lock, so that two writers cannot both pass the
// check; the source only ever takes frames out meanwhile, and pushing never
// waits (the source does not block).
veltor::Status push_access_unit(VideoTrack::Impl& track, GstBuffer* buffer, std::chrono::nanoseconds duration,
                                trial::Id trial) {
    GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>(duration.count());
    GST_BUFFER_OFFSET(buffer) = trial != 0 ? trial : GST_BUFFER_OFFSET_NONE;
    GstFlowReturn flow = GST_FLOW_OK;
    {
        std::lock_guard lock(track.mutex);
        if (track.source == nullptr) {
            gst_buffer_unref(buffer);
            return veltor::Error("the peer connection is closed");
        }
        if (gst_app_src_get_current_level_buffers(track.source) >= kQueuedFrames) {
            gst_buffer_unref(buffer);
            return veltor::Error("the video track is full: frame dropped").with_code(std::string(kFrameDropped));
        }
        flow = gst_app_src_push_buffer(track.source, buffer);
    }
    if (auto peer = track.peer.lock()) peer->note_video_written();
    if (flow != GST_FLOW_OK) {
        return veltor::Error(std::string("the video track refused the frame: ") + gst_flow_get_name(flow));
    }
    return {};
}

constexpr std::string_view kEmptyAccessUnit = "an empty access unit cannot be sent";

}  // namespace

veltor::Status VideoTrack::write(std::span<const std::uint8_t> access_unit, std::chrono::nanoseconds duration,
                                 std::uint64_t trial) {
    // GStreamer makes no buffer of nothing.
    if (access_unit.empty()) return veltor::Error(std::string(kEmptyAccessUnit));
    return push_access_unit(*impl_, gst_buffer_new_memdup(access_unit.data(), access_unit.size()), duration, trial);
}

veltor::Status VideoTrack::write(std::vector<std::uint8_t>&& access_unit, std::chrono::nanoseconds duration,
                                 std::uint64_t trial) {
    if (access_unit.empty()) return veltor::Error(std::string(kEmptyAccessUnit));
    auto* owned = new std::vector<std::uint8_t>(std::move(access_unit));
    GstBuffer* buffer = gst_buffer_new_wrapped_full(
        GST_MEMORY_FLAG_READONLY, owned->data(), owned->size(), 0, owned->size(), owned,
        [](gpointer bytes) { delete static_cast<std::vector<std::uint8_t>*>(bytes); });
    return push_access_unit(*impl_, buffer, duration, trial);
}

void VideoTrack::on_rtcp(std::function<void(std::vector<RtcpPacket>)> handler) { impl_->rtcp.set(std::move(handler)); }

}  // namespace veltor_agent::platform::webrtc
