// The viewer's side of a WebRTC connection for tests, written directly
// against webrtcbin in the same process and connected over loopback.
#pragma once

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/gst_sctp.hpp"
#include "platform/webrtc.hpp"

namespace veltor_test {

using veltor_agent::platform::webrtc::CandidateInit;

// Thread-safe record of what the stack reported, as short texts.
class Events {
public:
    void add(std::string event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        }
        changed_.notify_all();
    }
    bool wait_for(const std::string& event, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return count_locked(event) > 0; });
    }
    std::size_t count(const std::string& event) const {
        std::lock_guard lock(mutex_);
        return count_locked(event);
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::size_t count_locked(const std::string& event) const {
        return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event));
    }
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

// How often `needle` occurs in `text`, overlapping occurrences included.
inline std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

// The first capture group of the first match of `pattern` (such as an SDP
// attribute's value), or empty.
inline std::string first_match(const std::string& text, const std::string& pattern) {
    std::smatch match;
    if (!std::regex_search(text, match, std::regex(pattern))) return {};
    return match[1];
}

inline GstWebRTCSessionDescription* await_description(GstPromise* promise, const char* field) {
    gst_promise_wait(promise);
    GstWebRTCSessionDescription* description = nullptr;
    if (const GstStructure* reply = gst_promise_get_reply(promise)) {
        gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
    }
    gst_promise_unref(promise);
    return description;
}

inline void await_done(GstPromise* promise) {
    gst_promise_wait(promise);
    gst_promise_unref(promise);
}

// The viewer's side, written directly against webrtcbin: answers, receives
// video into a decoder, echoes nothing by itself.
class Answerer {
public:
    explicit Answerer(std::function<void(CandidateInit)> to_offerer) : to_offerer_(std::move(to_offerer)) {
        gst_init(nullptr, nullptr);
        pipeline_ = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr)));
        webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
        gst_bin_add(GST_BIN(pipeline_), webrtc_);
        g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
        GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
        gst_bus_set_flushing(bus, TRUE);
        gst_object_unref(bus);

        GstWebRTCICE* ice = nullptr;
        g_object_get(webrtc_, "ice-agent", &ice, nullptr);
        NiceAgent* agent = nullptr;
        g_object_get(ice, "agent", &agent, nullptr);
        NiceAddress loopback;
        nice_address_init(&loopback);
        nice_address_set_from_string(&loopback, "127.0.0.1");
        nice_agent_add_local_address(agent, &loopback);
        g_object_unref(agent);
        gst_object_unref(ice);

        g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(&Answerer::on_candidate), this);
        g_signal_connect(webrtc_, "on-data-channel", G_CALLBACK(&Answerer::on_channel), this);
        g_signal_connect(webrtc_, "pad-added", G_CALLBACK(&Answerer::on_pad), this);
        g_signal_connect(pipeline_, "deep-element-added", G_CALLBACK(&Answerer::on_element), this);
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    }

    ~Answerer() {
        go_away();
        for (auto& [label, channel] : channels_) g_object_unref(channel);
        if (video_pad_ != nullptr) gst_object_unref(video_pad_);
        gst_object_unref(pipeline_);
    }

    // Answers as the DTLS server. The side that is the DTLS client has its
    // keys last, when the server's final handshake message arrives, and
    // this answerer's decryption takes its keys on another thread than the
    // packets: as the client it may drop the first packets the host sends
    // the moment it has its keys. As the server it has them first.
    void answer_as_dtls_server() { dtls_server_ = true; }

    std::string answer(const std::string& offer) {
        GstSDPMessage* sdp = nullptr;
        gst_sdp_message_new_from_text(offer.c_str(), &sdp);
        GstWebRTCSessionDescription* remote = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
        GstPromise* promise = gst_promise_new();
        g_signal_emit_by_name(webrtc_, "set-remote-description", remote, promise);
        await_done(promise);
        gst_webrtc_session_description_free(remote);

        promise = gst_promise_new();
        g_signal_emit_by_name(webrtc_, "create-answer", nullptr, promise);
        GstWebRTCSessionDescription* local = await_description(promise, "answer");
        if (dtls_server_) {
            for (guint i = 0; i < gst_sdp_message_medias_len(local->sdp); ++i) {
                auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(local->sdp, i));
                for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
                    if (std::string_view(gst_sdp_media_get_attribute(media, a)->key) != "setup") continue;
                    GstSDPAttribute passive;
                    gst_sdp_attribute_set(&passive, "setup", "passive");
                    gst_sdp_media_replace_attribute(media, a, &passive);
                }
            }
        }
        promise = gst_promise_new();
        g_signal_emit_by_name(webrtc_, "set-local-description", local, promise);
        await_done(promise);
        gchar* text = gst_sdp_message_as_text(local->sdp);
        std::string out(text);
        g_free(text);
        gst_webrtc_session_description_free(local);

        std::vector<CandidateInit> waiting;
        {
            std::lock_guard lock(mutex_);
            remote_set_ = true;
            waiting = std::move(early_candidates_);
        }
        for (const auto& candidate : waiting) add_candidate(candidate);
        return out;
    }

    void add_candidate(const CandidateInit& candidate) {
        {
            std::lock_guard lock(mutex_);
            if (!remote_set_) {
                early_candidates_.push_back(candidate);
                return;
            }
        }
        g_signal_emit_by_name(webrtc_, "add-ice-candidate", guint{*candidate.sdp_mline_index},
                              candidate.candidate.c_str());
    }

    void send_text(const std::string& label, const std::string& text) {
        gst_webrtc_data_channel_send_string(channel(label), text.c_str());
    }
    void close_channel(const std::string& label) { gst_webrtc_data_channel_close(channel(label)); }
    void send_bytes(const std::string& label, const std::vector<std::uint8_t>& bytes) {
        GBytes* data = g_bytes_new(bytes.data(), bytes.size());
        gst_webrtc_data_channel_send_data(channel(label), data);
        g_bytes_unref(data);
    }

    // Asks the offerer for a key frame the way a decoder does; the RTP
    // session turns it into a full-intra request or a picture-loss indication.
    void request_key_frame(bool full_intra) {
        GstPad* pad = nullptr;
        {
            std::lock_guard lock(mutex_);
            pad = GST_PAD(gst_object_ref(video_pad_));
        }
        GstStructure* request = gst_structure_new("GstForceKeyUnit", "running-time", GST_TYPE_CLOCK_TIME,
                                                  GST_CLOCK_TIME_NONE, "all-headers", G_TYPE_BOOLEAN, full_intra,
                                                  "count", G_TYPE_UINT, 0u, nullptr);
        gst_pad_send_event(pad, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, request));
        gst_object_unref(pad);
    }

    // Stops (or resumes) every RTCP packet this side would send.
    void mute_rtcp(bool mute) {
        rtcp_muted_ = mute;
        std::call_once(rtcp_probe_, [this] {
            GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin");
            GstIterator* pads = gst_element_iterate_src_pads(rtpbin);
            GValue item = G_VALUE_INIT;
            while (gst_iterator_next(pads, &item) == GST_ITERATOR_OK) {
                auto* pad = GST_PAD(g_value_get_object(&item));
                if (std::string_view(GST_PAD_NAME(pad)).starts_with("send_rtcp_src")) {
                    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &Answerer::drop_when_muted, this, nullptr);
                }
                g_value_reset(&item);
            }
            g_value_unset(&item);
            gst_iterator_free(pads);
            gst_object_unref(rtpbin);
        });
    }

    // The viewer vanishes: its stack stops without a word.
    void go_away() {
        veltor_agent::platform::webrtc::stop_sctp_input(webrtc_);
        gst_element_set_state(pipeline_, GST_STATE_NULL);
    }

    // The viewer closes its peer connection: like a browser it aborts the
    // SCTP association while its transport still runs. Stopping the SCTP
    // receiver alone closes the association with an abort.
    void close_connection() {
        veltor_agent::platform::webrtc::stop_sctp_input(webrtc_);
        veltor_agent::platform::webrtc::for_each_sctp_receiver(webrtc_, [](GstElement* receiver) {
            gst_element_set_locked_state(receiver, TRUE);
            gst_element_set_state(receiver, GST_STATE_NULL);
        });
    }

    Events events;
    std::atomic<int> decoded_frames{0};
    // Access units that arrived as key frames.
    std::atomic<int> key_frames{0};
    // RTP packets that asked for no playout delay.
    std::atomic<int> no_delay_packets{0};
    // The id of the playout-delay extension in the offerer's packets.
    static constexpr guint kPlayoutDelayId = 6;

private:
    GstWebRTCDataChannel* channel(const std::string& label) {
        std::lock_guard lock(mutex_);
        return channels_.at(label);
    }

    static void on_candidate(GstElement*, guint mline, gchar* candidate, gpointer self) {
        static_cast<Answerer*>(self)->to_offerer_(CandidateInit{candidate, std::nullopt, mline, std::nullopt});
    }

    static void on_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
        auto* self = static_cast<Answerer*>(data);
        gchar* raw = nullptr;
        g_object_get(channel, "label", &raw, nullptr);
        const std::string label(raw);
        g_free(raw);
        g_object_set_data_full(G_OBJECT(channel), "events", new std::pair<Answerer*, std::string>(self, label),
                               [](gpointer p) { delete static_cast<std::pair<Answerer*, std::string>*>(p); });
        g_signal_connect(channel, "on-message-string", G_CALLBACK(&Answerer::on_string), nullptr);
        g_signal_connect(channel, "on-message-data", G_CALLBACK(&Answerer::on_data), nullptr);
        {
            std::lock_guard lock(self->mutex_);
            self->channels_[label] = GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel));
        }
        self->events.add("channel:" + label);
    }

    static std::pair<Answerer*, std::string>& owner(GstWebRTCDataChannel* channel) {
        return *static_cast<std::pair<Answerer*, std::string>*>(g_object_get_data(G_OBJECT(channel), "events"));
    }
    static void on_string(GstWebRTCDataChannel* channel, gchar* text, gpointer) {
        auto& [self, label] = owner(channel);
        self->events.add("text:" + label + ":" + text);
    }
    static void on_data(GstWebRTCDataChannel* channel, GBytes* bytes, gpointer) {
        auto& [self, label] = owner(channel);
        self->events.add("bytes:" + label + ":" + std::to_string(g_bytes_get_size(bytes)));
    }

    static void on_pad(GstElement*, GstPad* pad, gpointer data) {
        auto* self = static_cast<Answerer*>(data);
        if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
        GstElement* decode = gst_parse_bin_from_description(
            "rtph264depay ! h264parse name=parse ! openh264dec ! fakesink", TRUE, nullptr);
        gst_bin_add(GST_BIN(self->pipeline_), decode);
        GstElement* parse = gst_bin_get_by_name(GST_BIN(decode), "parse");
        GstPad* access_units = gst_element_get_static_pad(parse, "src");
        gst_pad_add_probe(access_units, GST_PAD_PROBE_TYPE_BUFFER, &Answerer::count_key_frame, self, nullptr);
        gst_object_unref(access_units);
        gst_object_unref(parse);
        GstPad* decoder_in = gst_element_get_static_pad(decode, "sink");
        gst_pad_link(pad, decoder_in);
        gst_object_unref(decoder_in);
        GstIterator* sinks = gst_bin_iterate_sinks(GST_BIN(decode));
        GValue item = G_VALUE_INIT;
        if (gst_iterator_next(sinks, &item) == GST_ITERATOR_OK) {
            GstPad* frames = gst_element_get_static_pad(GST_ELEMENT(g_value_get_object(&item)), "sink");
            gst_pad_add_probe(frames, GST_PAD_PROBE_TYPE_BUFFER, &Answerer::count_frame, self, nullptr);
            gst_object_unref(frames);
            g_value_unset(&item);
        }
        gst_iterator_free(sinks);
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &Answerer::note_playout_delay, self, nullptr);
        gst_element_sync_state_with_parent(decode);
        std::lock_guard lock(self->mutex_);
        self->video_pad_ = GST_PAD(gst_object_ref(pad));
    }

    static GstPadProbeReturn count_frame(GstPad*, GstPadProbeInfo*, gpointer self) {
        ++static_cast<Answerer*>(self)->decoded_frames;
        return GST_PAD_PROBE_OK;
    }

    // Counts packets that ask for no playout delay: a one-byte header
    // extension with the id the offerer uses, holding 0 to 0 ms.
    static GstPadProbeReturn note_playout_delay(GstPad*, GstPadProbeInfo* info, gpointer self) {
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (!gst_rtp_buffer_map(GST_PAD_PROBE_INFO_BUFFER(info), GST_MAP_READ, &rtp)) return GST_PAD_PROBE_OK;
        gpointer data = nullptr;
        guint size = 0;
        if (gst_rtp_buffer_get_extension_onebyte_header(&rtp, kPlayoutDelayId, 0, &data, &size) && size == 3) {
            const auto* bytes = static_cast<const std::uint8_t*>(data);
            if (bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0) ++static_cast<Answerer*>(self)->no_delay_packets;
        }
        gst_rtp_buffer_unmap(&rtp);
        return GST_PAD_PROBE_OK;
    }

    static GstPadProbeReturn count_key_frame(GstPad*, GstPadProbeInfo* info, gpointer self) {
        if (!GST_BUFFER_FLAG_IS_SET(GST_PAD_PROBE_INFO_BUFFER(info), GST_BUFFER_FLAG_DELTA_UNIT)) {
            ++static_cast<Answerer*>(self)->key_frames;
        }
        return GST_PAD_PROBE_OK;
    }

    static GstPadProbeReturn drop_when_muted(GstPad*, GstPadProbeInfo*, gpointer self) {
        return static_cast<Answerer*>(self)->rtcp_muted_ ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
    }

    // Browsers report about once a second; rtpbin's default is every 5 s.
    static void on_element(GstBin*, GstBin*, GstElement* element, gpointer) {
        GstElementFactory* factory = gst_element_get_factory(element);
        if (factory != nullptr && std::string_view(GST_OBJECT_NAME(factory)) == "rtpsession") {
            g_object_set(element, "rtcp-min-interval", guint64{500'000'000}, nullptr);
        }
    }

    std::function<void(CandidateInit)> to_offerer_;
    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;
    std::mutex mutex_;
    bool dtls_server_ = false;
    bool remote_set_ = false;
    std::vector<CandidateInit> early_candidates_;
    std::map<std::string, GstWebRTCDataChannel*> channels_;
    GstPad* video_pad_ = nullptr;
    std::atomic<bool> rtcp_muted_{false};
    std::once_flag rtcp_probe_;
};

}  // namespace veltor_test
