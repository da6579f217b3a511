// What the parts of the WebRTC stack over webrtcbin share among themselves:
// GLib ownership helpers, the handler slot that callbacks run through, and
// the objects behind the public handles. The peer connection owns the stack
// and reaches into its channels and its track at teardown, so their state is
// declared here rather than in each part's own file.
//
// webrtcbin runs on threads of its own ("webrtc:pc" for promises, candidates,
// states and data-channel events; streaming threads for RTCP), so no GLib main
// loop is involved. Every callback only records or hands over.
#pragma once

#include "webrtc.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "sdp_gst.hpp"
#include "trial_trace.hpp"
#include "veltor/log.hpp"

namespace veltor_agent::platform::webrtc {

using SteadyClock = std::chrono::steady_clock;

inline std::shared_ptr<spdlog::logger> logger() { return veltor::log::get("veltor_agent::session"); }

template <typename T>
struct GObjectUnref {
    void operator()(T* object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

struct GFreeText {
    void operator()(gchar* text) const { g_free(text); }
};
using GText = std::unique_ptr<gchar, GFreeText>;

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct DescriptionFree {
    void operator()(GstWebRTCSessionDescription* d) const { gst_webrtc_session_description_free(d); }
};
using Description = std::unique_ptr<GstWebRTCSessionDescription, DescriptionFree>;

using PromiseReply = std::shared_ptr<GstStructure>;

// Initialises GStreamer once and checks that every element the stack uses is
// installed.
veltor::Status init_gstreamer();

// A handler that may be replaced while the stack calls it on its threads; a
// call in progress keeps the handler it started with.
template <typename... Args>
class HandlerSlot {
public:
    using Fn = std::function<void(Args...)>;

    void set(Fn fn) {
        auto next = fn ? std::make_shared<const Fn>(std::move(fn)) : nullptr;
        std::shared_ptr<const Fn> previous;
        std::lock_guard lock(mutex_);
        previous = std::exchange(fn_, std::move(next));
    }
    void clear() { set(nullptr); }

    void operator()(Args... args) const {
        std::shared_ptr<const Fn> fn;
        {
            std::lock_guard lock(mutex_);
            fn = fn_;
        }
        if (fn) (*fn)(std::forward<Args>(args)...);
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Fn> fn_;
};

inline GstElement* make_element(const char* factory) { return gst_element_factory_make(factory, nullptr); }

// The stack's data channel. Its state lives in the Impl, which the peer
// connection also holds, so that the teardown can report the close and let
// go of the handlers whoever still holds the channel.
class GstDataChannel final : public DataChannel {
public:
    struct Impl;
    GstDataChannel(std::string label, std::shared_ptr<Impl> impl);

    const std::string& label() const override { return label_; }
    bool is_open() const override;
    void on_message(std::function<void(DataMessage)> handler) override;
    void on_open(std::function<void()> handler) override;
    void on_close(std::function<void()> handler) override;
    veltor::Status send(std::span<const std::uint8_t> bytes) override;
    veltor::Status send_text(std::string_view text) override;

private:
    std::string label_;
    std::shared_ptr<Impl> impl_;
};

struct GstDataChannel::Impl {
    std::mutex mutex;
    GstWebRTCDataChannel* channel = nullptr;  // our reference; dropped at teardown
    HandlerSlot<DataMessage> message;
    HandlerSlot<> open;
    HandlerSlot<> close;
    std::atomic<bool> opened{false};
    std::atomic<bool> close_reported{false};

    std::condition_variable closed;

    // The stack tells of a channel closed by the peer, but not of one that
    // ends with the peer connection: that one is reported at teardown.
    void report_close() {
        if (close_reported.exchange(true)) return;
        close();
        std::lock_guard lock(mutex);
        closed.notify_all();
    }

    bool wait_closed(SteadyClock::time_point deadline) {
        std::unique_lock lock(mutex);
        return closed.wait_until(lock, deadline, [this] { return close_reported.load(); });
    }

    GObjectPtr<GstWebRTCDataChannel> get() {
        std::lock_guard lock(mutex);
        if (channel == nullptr) return nullptr;
        return GObjectPtr<GstWebRTCDataChannel>(GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel)));
    }

    static void on_open_signal(GstWebRTCDataChannel*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->opened = true;
        self->open();
    }
    static void on_close_signal(GstWebRTCDataChannel*, gpointer self) { static_cast<Impl*>(self)->report_close(); }
    static void on_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer self) {
        gsize size = 0;
        const auto* data = static_cast<const std::uint8_t*>(bytes ? g_bytes_get_data(bytes, &size) : nullptr);
        static_cast<Impl*>(self)->message(DataMessage{std::vector<std::uint8_t>(data, data + size), false});
    }
    // The text comes as a C string: whatever followed a NUL byte in the
    // message is already gone. A channel that needs every byte takes binary
    // messages (the "ctl" channel refuses text).
    static void on_string(GstWebRTCDataChannel*, gchar* text, gpointer self) {
        const std::string_view view = text ? std::string_view(text) : std::string_view();
        static_cast<Impl*>(self)->message(DataMessage{std::vector<std::uint8_t>(view.begin(), view.end()), true});
    }
};

// The frame of an input-to-frame trial on its way through the stack: marked
// by its buffer's offset until the payloader, by its RTP time stamp after.
// One trial is followed at a time; a newer one replaces it.
struct TrialInFlight {
    trial::Id trial = 0;
    GstClockTime pts = GST_CLOCK_TIME_NONE;
    std::optional<std::uint32_t> rtp_time;
    bool first_sent = false;
};

struct VideoTrack::Impl {
    std::uint32_t ssrc = 0;
    std::weak_ptr<PeerConnection::Impl> peer;
    std::mutex mutex;
    GstAppSrc* source = nullptr;  // our reference; dropped at teardown
    HandlerSlot<std::vector<RtcpPacket>> rtcp;
    std::mutex trial_mutex;
    TrialInFlight in_flight;
};

struct PeerConnection::Impl {
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;  // owned by the pipeline

    mutable std::mutex mutex;
    bool closing = false;
    bool offered = false;
    std::vector<MediaIdentity> local_media;
    PeerState stack_state = PeerState::New;
    bool sctp_failed = false;
    bool rtcp_silent = false;
    SteadyClock::time_point last_rtcp{};
    PeerState reported = PeerState::New;
    std::vector<std::shared_ptr<GstDataChannel::Impl>> channels;
    std::shared_ptr<VideoTrack::Impl> video;
    std::vector<GObjectPtr<GObject>> rtp_sessions;

    // Keeps state changes from different threads in the order they were found.
    std::mutex delivering;
    HandlerSlot<PeerState> state_handler;
    HandlerSlot<std::optional<CandidateInit>> candidate_handler;

    ~Impl() {
        if (pipeline != nullptr) gst_object_unref(pipeline);
    }

    // Our own reference to the stack, which keeps it alive through a close
    // that runs meanwhile. Call with `mutex` held and closing not begun.
    GObjectPtr<GstElement> stack_reference() const {
        return GObjectPtr<GstElement>(GST_ELEMENT(gst_object_ref(webrtc)));
    }

    // True for the first caller only: that caller must run teardown().
    bool begin_close() {
        std::lock_guard lock(mutex);
        return !std::exchange(closing, true);
    }

    PeerState effective_state() const {
        if (closing) return PeerState::Closed;
        if (sctp_failed) return PeerState::Failed;
        if (stack_state == PeerState::Connected && rtcp_silent) return PeerState::Disconnected;
        return stack_state;
    }

    void deliver_state() {
        std::lock_guard order(delivering);
        PeerState next;
        {
            std::lock_guard lock(mutex);
            if (closing) return;
            next = effective_state();
            if (next == reported) return;
            reported = next;
        }
        state_handler(next);
    }

    veltor::Status build(const PeerOptions& options, const StackIceServers& servers);
    void close_channels_with_peer();
    void teardown();
    void note_rtcp();
    void note_video_written();

    static GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer self);
    static void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer self);
    static void on_gathering_state(GObject*, GParamSpec*, gpointer self);
    static void on_connection_state(GObject*, GParamSpec*, gpointer self);
    static void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer self);
    static void on_receiving_rtcp(GObject*, GstBuffer* buffer, gpointer self);
    static void follow_trials_into(GstElement* ice_sink, Impl* self);
    static GstPadProbeReturn trial_packets_sent(GstPad*, GstPadProbeInfo* info, gpointer self);
};

// Sets webrtcbin's ICE agent up before the stack starts: no UPnP, the
// fastest check pacing, and every local address, loopback included, when
// `gather_loopback` is set.
void configure_ice_agent(GstElement* webrtc, bool gather_loopback);

// Marks the frames of input-to-frame trials on their way through the track's
// payloader (see trial_trace.hpp).
void follow_trials_through(GstElement* payloader, const std::shared_ptr<VideoTrack::Impl>& track);

}  // namespace veltor_agent::platform::webrtc
