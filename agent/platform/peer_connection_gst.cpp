// The peer connection over GStreamer's webrtcbin: the stack's pipeline, the
// offer, the answer and candidates, connection states with the liveness
// rules, and shutting the stack down.
//
// Setting the pipeline to NULL blocks for tens of milliseconds and deadlocks
// on one of its own threads, so it always runs on a thread started for that
// purpose.
#include <algorithm>
#include <string>
#include <utility>

#include "gst_sctp.hpp"
#include "rtp_packets_gst.hpp"
#include "thread_priority.hpp"
#include "webrtc_gst_async.hpp"
#include "webrtc_gst_internal.hpp"

namespace veltor_agent::platform::webrtc {
namespace {

constexpr std::string_view kSctpErrorText = "SCTP association went into error state";

}  // namespace

veltor::Status init_gstreamer() {
    static std::once_flag once;
    static std::optional<veltor::Error> failure;
    std::call_once(once, [] {
        GError* raw = nullptr;
        if (!gst_init_check(nullptr, nullptr, &raw)) {
            const GErrorPtr error(raw);
            failure = veltor::Error(std::string("could not initialise GStreamer: ") +
                                    (error ? error->message : "unknown error"));
            return;
        }
        for (const char* name : {"webrtcbin", "rtpbin", "nicesrc", "dtlssrtpenc", "sctpenc", "appsrc",
                                 "rtph264pay", "capssetter"}) {
            if (GstElementFactory* factory = gst_element_factory_find(name)) {
                gst_object_unref(factory);
            } else {
                failure = veltor::Error(std::string("the GStreamer element \"") + name + "\" is not installed");
                return;
            }
        }
    });
    if (failure) return *failure;
    return {};
}

std::string_view state_name(PeerState state) {
    switch (state) {
        case PeerState::New: return "new";
        case PeerState::Connecting: return "connecting";
        case PeerState::Connected: return "connected";
        case PeerState::Disconnected: return "disconnected";
        case PeerState::Failed: return "failed";
        case PeerState::Closed: return "closed";
    }
    return "unknown";
}

namespace {

PeerState from_stack(GstWebRTCPeerConnectionState state) {
    switch (state) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return PeerState::New;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerState::Connecting;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerState::Connected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerState::Disconnected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerState::Failed;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerState::Closed;
    }
    return PeerState::Failed;
}

}  // namespace

veltor::Status PeerConnection::Impl::build(const PeerOptions& options, const StackIceServers& servers) {
    pipeline = gst_pipeline_new(nullptr);
    if (pipeline == nullptr) return veltor::Error("could not create the WebRTC stack");
    gst_object_ref_sink(pipeline);
    webrtc = make_element("webrtcbin");
    if (webrtc == nullptr) return veltor::Error("could not create the WebRTC stack");
    gst_bin_add(GST_BIN(pipeline), webrtc);

    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    gst_bus_set_sync_handler(bus, &Impl::on_bus_message, this, nullptr);
    gst_object_unref(bus);

    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "ice-transport-policy",
                 options.policy == IcePolicy::Relay ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY
                                                             : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL,
                 nullptr);
    if (servers.stun) g_object_set(webrtc, "stun-server", servers.stun->c_str(), nullptr);
    std::size_t turn_servers = 0;
    for (const auto& turn : servers.turn) {
        gboolean added = FALSE;
        g_signal_emit_by_name(webrtc, "add-turn-server", turn.c_str(), &added);
        if (added) {
            ++turn_servers;
        } else {
            // The URL holds the credential: only the host part is logged.
            logger()->warn("ICE server left out: {} (refused by the WebRTC stack)", turn.substr(turn.rfind('@') + 1));
        }
    }
    for (const auto& left_out : servers.left_out) logger()->info("ICE server left out: {}", left_out);
    if (options.policy == IcePolicy::Relay && turn_servers == 0) {
        logger()->warn("relay-only ICE policy without a TURN server: no candidate can be gathered");
    }
    configure_ice_agent(webrtc, options.gather_loopback);

    g_signal_connect(webrtc, "on-ice-candidate", G_CALLBACK(&Impl::on_ice_candidate), this);
    g_signal_connect(webrtc, "notify::ice-gathering-state", G_CALLBACK(&Impl::on_gathering_state), this);
    g_signal_connect(webrtc, "notify::connection-state", G_CALLBACK(&Impl::on_connection_state), this);
    g_signal_connect(pipeline, "deep-element-added", G_CALLBACK(&Impl::on_element_added), this);

    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        return veltor::Error("the WebRTC stack did not start");
    }
    return {};
}

// How long a close waits for the peer to confirm its channels' ends: one
// round trip on any link a session works over, bounded so that a peer that is
// gone does not hold up the next session.
constexpr auto kChannelCloseWait = std::chrono::milliseconds(500);

void PeerConnection::Impl::close_channels_with_peer() {
    std::vector<std::shared_ptr<GstDataChannel::Impl>> open_channels;
    {
        std::lock_guard lock(mutex);
        if (stack_state != PeerState::Connected) return;
        for (const auto& channel : channels) {
            if (channel->opened && !channel->close_reported) open_channels.push_back(channel);
        }
    }
    // Resetting each stream tells the peer at once; without it the peer's
    // channels stay open until its own connectivity checks fail, seconds
    // later, and its requests go unanswered meanwhile.
    for (const auto& channel : open_channels) {
        if (const GObjectPtr<GstWebRTCDataChannel> object = channel->get()) {
            g_signal_emit_by_name(object.get(), "close");
        }
    }
    const SteadyClock::time_point deadline = SteadyClock::now() + kChannelCloseWait;
    for (const auto& channel : open_channels) {
        if (!channel->wait_closed(deadline)) break;
    }
}

void PeerConnection::Impl::teardown() {
    if (pipeline == nullptr) return;
    close_channels_with_peer();
    if (webrtc != nullptr) stop_sctp_input(webrtc);
    gst_element_set_state(pipeline, GST_STATE_NULL);

    // Nothing of the stack runs any more: let go of every handler and of our
    // references, so that the last unref frees the whole stack.
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    if (webrtc != nullptr) g_signal_handlers_disconnect_by_data(webrtc, this);
    g_signal_handlers_disconnect_by_data(pipeline, this);

    std::vector<std::shared_ptr<GstDataChannel::Impl>> closed_channels;
    std::shared_ptr<VideoTrack::Impl> closed_video;
    std::vector<GObjectPtr<GObject>> sessions;
    {
        std::lock_guard lock(mutex);
        closed_channels = std::move(channels);
        closed_video = std::move(video);
        sessions = std::move(rtp_sessions);
    }
    for (const auto& session : sessions) g_signal_handlers_disconnect_by_data(session.get(), this);
    sessions.clear();
    for (const auto& channel : closed_channels) {
        GstWebRTCDataChannel* object = nullptr;
        {
            std::lock_guard lock(channel->mutex);
            object = std::exchange(channel->channel, nullptr);
        }
        g_signal_handlers_disconnect_by_data(object, channel.get());
        g_object_unref(object);
        if (channel->opened) channel->report_close();
        channel->message.clear();
        channel->open.clear();
        channel->close.clear();
    }
    if (closed_video) {
        GstAppSrc* source = nullptr;
        {
            std::lock_guard lock(closed_video->mutex);
            source = std::exchange(closed_video->source, nullptr);
        }
        gst_object_unref(source);
        closed_video->rtcp.clear();
    }
    state_handler.clear();
    candidate_handler.clear();
    gst_object_unref(std::exchange(pipeline, nullptr));
    webrtc = nullptr;
}

void PeerConnection::Impl::note_rtcp() {
    bool recovered = false;
    {
        std::lock_guard lock(mutex);
        last_rtcp = SteadyClock::now();
        recovered = std::exchange(rtcp_silent, false);
    }
    if (recovered) deliver_state();
}

void PeerConnection::Impl::note_video_written() {
    bool silent = false;
    {
        std::lock_guard lock(mutex);
        if (stack_state == PeerState::Connected && !rtcp_silent &&
            SteadyClock::now() - last_rtcp > kRtcpSilenceLimit) {
            rtcp_silent = silent = true;
        }
    }
    if (silent) deliver_state();
}

GstBusSyncReply PeerConnection::Impl::on_bus_message(GstBus*, GstMessage* message, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_STREAM_STATUS) {
        // A streaming thread announces itself from the thread, as it starts:
        // these carry the session's packets both ways, input and video.
        GstStreamStatusType type{};
        gst_message_parse_stream_status(message, &type, nullptr);
        if (type == GST_STREAM_STATUS_TYPE_ENTER) priority::raise_this_thread();
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_LATENCY) {
        // Elements that join while playing (the video path, the transports)
        // only learn the pipeline's latency from a recalculation, which must
        // not run on the posting thread.
        gst_element_call_async(
            self->pipeline, [](GstElement* pipeline, gpointer) { gst_bin_recalculate_latency(GST_BIN(pipeline)); },
            nullptr, nullptr);
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError* raw = nullptr;
        gchar* raw_details = nullptr;
        gst_message_parse_error(message, &raw, &raw_details);
        const GErrorPtr error(raw);
        const GText details(raw_details);
        const std::string_view text = error ? error->message : "";
        const std::string_view detail = details ? details.get() : "";
        bool report = false;
        {
            std::lock_guard lock(self->mutex);
            if (!self->closing) {
                // A viewer that closes its connection shows here first, and only here.
                if (detail.find(kSctpErrorText) != std::string_view::npos) {
                    report = !std::exchange(self->sctp_failed, true);
                } else {
                    logger()->warn("WebRTC stack error in {}: {} ({})", GST_OBJECT_NAME(GST_MESSAGE_SRC(message)), text,
                                   detail);
                }
            }
        }
        if (report) self->deliver_state();
    }
    gst_message_unref(message);
    return GST_BUS_DROP;
}

void PeerConnection::Impl::on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    CandidateInit init;
    init.candidate = std::string(without_attribute_prefix(candidate ? candidate : ""));
    init.sdp_mline_index = static_cast<std::uint16_t>(mline);
    {
        std::lock_guard lock(self->mutex);
        if (mline < self->local_media.size()) {
            init.sdp_mid = self->local_media[mline].mid;
            init.username_fragment = self->local_media[mline].ufrag;
        }
    }
    self->candidate_handler(std::move(init));
}

void PeerConnection::Impl::on_gathering_state(GObject* webrtc, GParamSpec*, gpointer data) {
    GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) static_cast<Impl*>(data)->candidate_handler(std::nullopt);
}

void PeerConnection::Impl::on_connection_state(GObject* webrtc, GParamSpec*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GstWebRTCPeerConnectionState raw = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "connection-state", &raw, nullptr);
    {
        std::lock_guard lock(self->mutex);
        self->stack_state = from_stack(raw);
        if (self->stack_state == PeerState::Connected) {
            // The viewer's RTCP is only due from now on.
            self->last_rtcp = SteadyClock::now();
            self->rtcp_silent = false;
        }
    }
    self->deliver_state();
}

void PeerConnection::Impl::on_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory == nullptr) return;
    const std::string_view kind = GST_OBJECT_NAME(factory);
    if (kind == "nicesink" && trial::wanted(*logger())) follow_trials_into(element, self);
    if (kind != "rtpsession") return;
    GObject* session = nullptr;
    g_object_get(element, "internal-session", &session, nullptr);
    if (session == nullptr) return;
    g_signal_connect(session, "on-receiving-rtcp", G_CALLBACK(&Impl::on_receiving_rtcp), self);
    std::lock_guard lock(self->mutex);
    self->rtp_sessions.emplace_back(session);
}

void PeerConnection::Impl::on_receiving_rtcp(GObject*, GstBuffer* buffer, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->note_rtcp();
    std::shared_ptr<VideoTrack::Impl> video;
    {
        std::lock_guard lock(self->mutex);
        video = self->video;
    }
    if (!video) return;
    auto packets = feedback_for(buffer, video->ssrc);
    if (!packets.empty()) video->rtcp(std::move(packets));
}

// --- Public operations -------------------------------------------------------

PeerConnection::PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

veltor::Result<std::shared_ptr<PeerConnection>> PeerConnection::create(PeerOptions options) {
    if (auto ready = init_gstreamer(); !ready) return ready.error();
    auto servers = to_stack_ice_servers(options.ice_servers);
    if (!servers) return servers.error();
    auto impl = std::make_shared<Impl>();
    // Built inside its handle, so that a failed build is torn down like any other.
    auto peer = std::make_shared<PeerConnection>(impl);
    if (auto built = impl->build(options, *servers); !built) return built.error();
    return peer;
}

void PeerConnection::on_local_candidate(std::function<void(std::optional<CandidateInit>)> handler) {
    impl_->candidate_handler.set(std::move(handler));
}

void PeerConnection::on_state_change(std::function<void(PeerState)> handler) {
    impl_->state_handler.set(std::move(handler));
}

PeerState PeerConnection::state() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->effective_state();
}

asio::awaitable<veltor::Result<std::string>> PeerConnection::create_offer() {
    const auto impl = impl_;
    GObjectPtr<GstElement> stack;
    {
        std::lock_guard lock(impl->mutex);
        if (impl->closing) co_return veltor::Error("the peer connection is closed");
        if (impl->offered) co_return veltor::Error("the offer has already been made");
        stack = impl->stack_reference();
    }
    auto creating = await_promise([webrtc = stack.get()](GstPromise* promise) {
        g_signal_emit_by_name(webrtc, "create-offer", nullptr, promise);
    });
    auto reply = co_await std::move(creating);
    if (!reply) co_return reply.error();
    GstWebRTCSessionDescription* raw = nullptr;
    if (*reply) gst_structure_get(reply->get(), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw, nullptr);
    const Description offer(raw);
    if (!offer) co_return veltor::Error("the WebRTC stack made no offer");

    const GText text(gst_sdp_message_as_text(offer->sdp));
    {
        // Candidates can arrive as soon as the description is set, before
        // this coroutine resumes.
        std::lock_guard lock(impl->mutex);
        impl->local_media = media_identities(offer->sdp);
        impl->offered = true;
    }
    auto setting = await_promise([webrtc = stack.get(), description = offer.get()](GstPromise* promise) {
        g_signal_emit_by_name(webrtc, "set-local-description", description, promise);
    });
    auto set = co_await std::move(setting);
    if (!set) co_return set.error();
    co_return std::string(text.get());
}

asio::awaitable<veltor::Status> PeerConnection::set_remote_answer(std::string sdp) {
    GObjectPtr<GstElement> stack;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->closing) co_return veltor::Error("the peer connection is closed");
        stack = impl_->stack_reference();
    }
    auto message = parse_answer(sdp);
    if (!message) co_return message.error();
    const Description answer(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message->release()));
    auto setting = await_promise([webrtc = stack.get(), description = answer.get()](GstPromise* promise) {
        g_signal_emit_by_name(webrtc, "set-remote-description", description, promise);
    });
    auto set = co_await std::move(setting);
    if (!set) co_return set.error();
    co_return veltor::Status();
}

veltor::Status PeerConnection::add_remote_candidate(const CandidateInit& candidate) {
    const std::string_view line = without_attribute_prefix(candidate.candidate);
    guint mline = 0;
    GObjectPtr<GstElement> stack;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->closing) return veltor::Error("the peer connection is closed");
        if (!impl_->offered) return veltor::Error("a remote candidate needs the offer first");
        // An empty candidate only marks the end of the peer's candidates.
        if (line.empty()) return {};
        if (!line.starts_with("candidate:")) return veltor::Error("not an ICE candidate: " + candidate.candidate);
        if (candidate.sdp_mline_index) {
            if (*candidate.sdp_mline_index >= impl_->local_media.size()) {
                return veltor::Error("the candidate's sdpMLineIndex names no media section");
            }
            mline = *candidate.sdp_mline_index;
        } else if (candidate.sdp_mid) {
            const auto& media = impl_->local_media;
            const auto found = std::find_if(media.begin(), media.end(),
                                            [&](const MediaIdentity& m) { return m.mid == candidate.sdp_mid; });
            if (found == media.end()) return veltor::Error("the candidate's sdpMid names no media section");
            mline = static_cast<guint>(found - media.begin());
        } else {
            return veltor::Error("the candidate has neither sdpMid nor sdpMLineIndex");
        }
        stack = impl_->stack_reference();
    }
    const std::string text(line);
    g_signal_emit_by_name(stack.get(), "add-ice-candidate", mline, text.c_str());
    return {};
}

asio::awaitable<void> PeerConnection::close() {
    if (!impl_->begin_close()) co_return;
    auto teardown = run_on_own_thread("webrtc-close", [impl = impl_] { impl->teardown(); });
    co_await std::move(teardown);
}
}  // namespace veltor_agent::platform::webrtc
