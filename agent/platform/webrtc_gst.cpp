// The WebRTC stack over GStreamer's webrtcbin.
//
// webrtcbin runs on threads of its own ("webrtc:pc" for promises, candidates,
// states and data-channel events; streaming threads for RTCP), so no GLib main
// loop is involved. Every callback here only records or hands over; promises
// complete Asio handlers on the caller's executor. Setting the pipeline to
// NULL blocks for tens of milliseconds and deadlocks on one of its own
// threads, so it always runs on a thread started for that purpose.
#include "webrtc.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtcpbuffer.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>
#include <nice/interfaces.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "gst_sctp.hpp"
#include "playout_delay_gst.hpp"
#include "thread_name.hpp"
#include "trial_trace.hpp"
#include "veltor/log.hpp"

namespace veltor_agent::platform::webrtc {
namespace {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kSctpErrorText = "SCTP association went into error state";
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

std::shared_ptr<spdlog::logger> logger() { return veltor::log::get("veltor_agent::session"); }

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

// --- Promises as awaitables ---------------------------------------------

// Completes one Asio handler from a GstPromise: when the stack replies, or
// with an error when it drops the promise unanswered. The handler runs on its
// own executor, never on the stack's thread.
template <typename Handler>
class PromiseWaiter {
public:
    using PromiseOutcome = veltor::Result<PromiseReply>;

    explicit PromiseWaiter(Handler handler)
        : handler_(std::move(handler)), work_(asio::make_work_guard(asio::get_associated_executor(handler_))) {}

    static GstPromise* new_promise(Handler handler) {
        auto* waiter = new PromiseWaiter(std::move(handler));
        return gst_promise_new_with_change_func(&PromiseWaiter::changed, waiter, &PromiseWaiter::destroyed);
    }

private:
    static void changed(GstPromise* promise, gpointer data) {
        static_cast<PromiseWaiter*>(data)->complete(outcome_of(promise));
    }
    static void destroyed(gpointer data) {
        auto* self = static_cast<PromiseWaiter*>(data);
        self->complete(veltor::Error("the WebRTC stack dropped the request"));
        delete self;
    }

    static PromiseOutcome outcome_of(GstPromise* promise) {
        if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
            return veltor::Error("the WebRTC stack interrupted the request");
        }
        const GstStructure* reply = gst_promise_get_reply(promise);
        if (reply == nullptr) return PromiseReply();
        if (gst_structure_has_field(reply, "error")) {
            GError* raw = nullptr;
            gst_structure_get(reply, "error", G_TYPE_ERROR, &raw, nullptr);
            const GErrorPtr error(raw);
            return veltor::Error(error ? error->message : "the WebRTC stack reported an error");
        }
        return PromiseReply(gst_structure_copy(reply), gst_structure_free);
    }

    void complete(PromiseOutcome outcome) {
        if (done_.exchange(true)) return;
        auto executor = work_.get_executor();
        asio::post(executor, [handler = std::move(handler_), outcome = std::move(outcome)]() mutable {
            std::move(handler)(std::move(outcome));
        });
        work_.reset();
    }

    Handler handler_;
    asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
    std::atomic<bool> done_{false};
};

// Emits an action signal that takes a promise, and resumes with its reply.
// Plain functions rather than coroutines, and their results awaited from
// named variables: g++ 12 may destroy a temporary of a co_await expression twice.
template <typename Emit>
asio::awaitable<veltor::Result<PromiseReply>> await_promise(Emit emit) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(veltor::Result<PromiseReply>)>(
        [emit = std::move(emit)](auto handler) {
            GstPromise* promise = PromiseWaiter<decltype(handler)>::new_promise(std::move(handler));
            emit(promise);
            gst_promise_unref(promise);
        },
        asio::use_awaitable);
}

// Runs `work` on a new thread of its own and resumes on the caller's executor
// once it has finished; the thread is joined there.
template <typename Work>
asio::awaitable<void> run_on_own_thread(std::string_view name, Work work) {
    struct Job {
        std::mutex started;
        std::thread thread;
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [name, work = std::move(work)](auto handler) mutable {
            auto job = std::make_shared<Job>();
            auto work_guard = asio::make_work_guard(asio::get_associated_executor(handler));
            // Held until job->thread is assigned, so that the completion's join
            // never sees an empty thread object.
            std::unique_lock assigning(job->started);
            job->thread = std::thread([name = std::string(name), job, work = std::move(work),
                                       handler = std::move(handler), work_guard = std::move(work_guard)]() mutable {
                name_this_thread(name);
                work();
                { std::lock_guard assigned(job->started); }
                asio::post(work_guard.get_executor(), [job, handler = std::move(handler)]() mutable {
                    job->thread.join();
                    std::move(handler)();
                });
            });
        },
        asio::use_awaitable);
}

// --- Session descriptions --------------------------------------------------

// What a local candidate record needs from the local description.
struct MediaIdentity {
    std::optional<std::string> mid;
    std::optional<std::string> ufrag;
};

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

// --- RTCP -----------------------------------------------------------------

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

// --- ICE server URLs -------------------------------------------------------

struct IceUrl {
    std::string scheme;  // stun, stuns, turn or turns
    std::string host;    // an IPv6 address keeps its brackets
    std::uint16_t port = 0;
    std::optional<std::string> transport;
};

bool is_host_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
}

// RFC 7064 and 7065 URLs: scheme ":" host [":" port] ["?transport=" udp|tcp].
veltor::Result<IceUrl> parse_ice_url(std::string_view url) {
    const auto invalid = [url](std::string why) {
        return veltor::Error(std::move(why)).context("invalid ICE server URL \"" + std::string(url) + "\"");
    };
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) return invalid("no scheme");
    IceUrl out;
    out.scheme = std::string(url.substr(0, colon));
    std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const bool turn = out.scheme == "turn" || out.scheme == "turns";
    if (!turn && out.scheme != "stun" && out.scheme != "stuns") return invalid("unknown scheme");
    const bool tls = out.scheme.ends_with('s');

    std::string_view rest = url.substr(colon + 1);
    if (rest.starts_with("//")) rest.remove_prefix(2);
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        const std::string_view query = rest.substr(question + 1);
        rest = rest.substr(0, question);
        if (!turn) return invalid("a STUN URL takes no query");
        if (query != "transport=udp" && query != "transport=tcp") return invalid("unknown query");
        out.transport = std::string(query.substr(query.find('=') + 1));
    }

    std::string_view port;
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return invalid("unclosed IPv6 address");
        const std::string_view address = rest.substr(1, close - 1);
        if (address.empty() || !std::all_of(address.begin(), address.end(), [](char c) {
                return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
            })) {
            return invalid("bad IPv6 address");
        }
        out.host = std::string(rest.substr(0, close + 1));
        rest.remove_prefix(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return invalid("text after the address");
            port = rest.substr(1);
            if (port.empty()) return invalid("empty port");
        }
    } else {
        const auto port_colon = rest.find(':');
        out.host = std::string(rest.substr(0, port_colon));
        if (port_colon != std::string_view::npos) {
            port = rest.substr(port_colon + 1);
            if (port.empty()) return invalid("empty port");
        }
        if (out.host.empty() || !std::all_of(out.host.begin(), out.host.end(), is_host_char)) {
            return invalid("bad host");
        }
    }

    out.port = tls ? 5349 : 3478;
    if (!port.empty()) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
            return invalid("bad port");
        }
        out.port = static_cast<std::uint16_t>(value);
    }
    return out;
}

// Percent-encodes all but the URL's unreserved characters.
std::string url_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        }
    }
    return out;
}

}  // namespace

veltor::Result<StackIceServers> to_stack_ice_servers(const std::vector<IceServer>& servers) {
    StackIceServers out;
    for (const auto& server : servers) {
        for (const auto& text : server.urls) {
            auto url = parse_ice_url(text);
            if (!url) return url.error();
            const std::string address = url->host + ":" + std::to_string(url->port);
            if (url->scheme == "stun") {
                if (out.stun) {
                    out.left_out.push_back(text + " (only one STUN server is used)");
                } else {
                    out.stun = "stun://" + address;
                }
            } else if (url->scheme == "stuns") {
                out.left_out.push_back(text + " (STUN over TLS is not supported)");
            } else if (server.username.empty() && server.credential.empty()) {
                out.left_out.push_back(text + " (a TURN server needs a user name and a credential)");
            } else {
                std::string mapped = url->scheme + "://" + url_encode(server.username) + ":" +
                                     url_encode(server.credential) + "@" + address;
                if (url->transport) mapped += "?transport=" + *url->transport;
                out.turn.push_back(std::move(mapped));
            }
        }
    }
    return out;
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

// --- Implementation objects ------------------------------------------------

struct DataChannel::Impl {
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
    std::vector<std::shared_ptr<DataChannel::Impl>> channels;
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

GstElement* make_element(const char* factory) { return gst_element_factory_make(factory, nullptr); }

// libnice never gathers on loopback by itself; once any local address is
// given it gathers on those only, so all of them are given.
void gather_on_every_address(NiceAgent* agent) {
    GList* addresses = nice_interfaces_get_local_ips(TRUE);
    for (GList* item = addresses; item != nullptr; item = item->next) {
        NiceAddress address;
        nice_address_init(&address);
        if (nice_address_set_from_string(&address, static_cast<const gchar*>(item->data))) {
            nice_agent_add_local_address(agent, &address);
        }
    }
    g_list_free_full(addresses, g_free);
}

constexpr guint kCheckPacingMs = 5;

void configure_ice_agent(GstElement* webrtc, bool gather_loopback) {
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (ice == nullptr) return;
    NiceAgent* agent = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr) {
        g_object_get(ice, "agent", &agent, nullptr);
    }
    if (agent != nullptr) {
        // Port mappings on the user's router are never wanted, and looking
        // for a UPnP gateway delays gathering.
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp") != nullptr) {
            g_object_set(agent, "upnp", FALSE, nullptr);
        }
        // libnice paces connectivity checks at 20 ms by default, so the three
        // steps to a nominated pair (check, nominate, answer) cost about 60 ms
        // of set-up. 5 ms is the least pacing ICE allows.
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "stun-pacing-timer") != nullptr) {
            g_object_set(agent, "stun-pacing-timer", kCheckPacingMs, nullptr);
        }
        if (gather_loopback) gather_on_every_address(agent);
        g_object_unref(agent);
    }
    gst_object_unref(ice);
}

}  // namespace

void for_each_sctp_receiver(GstElement* bin, const std::function<void(GstElement*)>& visit) {
    GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(bin));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* factory = gst_element_get_factory(element);
        if (factory != nullptr && std::string_view(GST_OBJECT_NAME(factory)) == "sctpdec") visit(element);
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(elements);
}

void stop_sctp_input(GstElement* bin) {
    for_each_sctp_receiver(bin, [](GstElement* receiver) {
        GstPad* input = gst_element_get_static_pad(receiver, "sink");
        if (input == nullptr) return;
        gst_pad_add_probe(input, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr, nullptr);
        GST_PAD_STREAM_LOCK(input);
        GST_PAD_STREAM_UNLOCK(input);
        gst_object_unref(input);
    });
}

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
    std::vector<std::shared_ptr<DataChannel::Impl>> open_channels;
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

    std::vector<std::shared_ptr<DataChannel::Impl>> closed_channels;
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
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_LATENCY) {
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

// --- Input-to-frame trials ---------------------------------------------------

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

void follow_trials_through(GstElement* payloader, const std::shared_ptr<VideoTrack::Impl>& track) {
    for (const auto& [pad_name, probe] : {std::pair{"sink", &trial_unit_in}, std::pair{"src", &trial_packets_out}}) {
        GstPad* pad = gst_element_get_static_pad(payloader, pad_name);
        if (pad == nullptr) continue;
        gst_pad_add_probe(pad, kBufferProbes, probe, new std::shared_ptr<VideoTrack::Impl>(track),
                          &drop_track_reference);
        gst_object_unref(pad);
    }
}

struct RtpHeader {
    bool marker = false;
    std::uint32_t time = 0;
    std::uint32_t ssrc = 0;
};

// The clear header of an SRTP packet; nothing for RTCP, DTLS and anything else.
std::optional<RtpHeader> rtp_header(GstBuffer* buffer) {
    std::uint8_t head[12];
    if (gst_buffer_extract(buffer, 0, head, sizeof head) != sizeof head) return std::nullopt;
    // RTP version 2, and not one of the RTCP packet types 192 to 223.
    if ((head[0] & 0xc0) != 0x80 || (head[1] >= 192 && head[1] <= 223)) return std::nullopt;
    return RtpHeader{(head[1] & 0x80) != 0, GST_READ_UINT32_BE(head + 4), GST_READ_UINT32_BE(head + 8)};
}

}  // namespace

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

// --- Public operations -------------------------------------------------------

PeerConnection::PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

namespace {

// The teardowns of peer connections dropped without close(). Each runs on a
// thread of its own, since the last owner may be one of the stack's threads,
// where stopping the stack would wait for itself. The threads are kept, not
// detached: a teardown lets go of the handlers, which hold the strands and
// timers of the runtime that started the session, so the runtime must be able
// to wait for it before it goes; at the latest the process waits at exit.
class Teardowns {
public:
    static Teardowns& instance() {
        static Teardowns teardowns;
        return teardowns;
    }

    ~Teardowns() { wait_all(); }

    void start(std::shared_ptr<PeerConnection::Impl> impl) {
        std::lock_guard lock(mutex_);
        join_finished_locked();
        ++running_;
        threads_.emplace_back([this, impl = std::move(impl)]() mutable {
            name_this_thread("webrtc-teardown");
            impl->teardown();
            impl.reset();  // the last reference: frees the stack here, not in the waiter
            {
                std::lock_guard done(mutex_);
                finished_.push_back(std::this_thread::get_id());
                --running_;
            }
            idle_.notify_all();
        });
    }

    // Returns once no teardown is running and every teardown thread is joined.
    void wait_all() {
        std::vector<std::thread> threads;
        {
            std::unique_lock lock(mutex_);
            idle_.wait(lock, [this] { return running_ == 0; });
            threads.swap(threads_);
            finished_.clear();
        }
        for (auto& thread : threads) thread.join();
    }

private:
    Teardowns() = default;

    void join_finished_locked() {
        for (const std::thread::id id : finished_) {
            const auto found = std::find_if(threads_.begin(), threads_.end(),
                                            [id](const std::thread& thread) { return thread.get_id() == id; });
            if (found == threads_.end()) continue;
            found->join();  // it has said it is done: only its return is left
            threads_.erase(found);
        }
        finished_.clear();
    }

    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t running_ = 0;
    std::vector<std::thread> threads_;
    std::vector<std::thread::id> finished_;
};

// Ties the teardowns to one runtime: the runtime's shutdown, and its
// destruction, wait for them. Its shutdown comes before that of every service
// registered earlier, the strands' among them; teardowns begun later, by
// coroutines that the runtime destroys unfinished, are waited for before any
// older service is destroyed.
class TeardownGuard final : public asio::execution_context::service {
public:
    using key_type = TeardownGuard;
    static inline asio::execution_context::id id;

    explicit TeardownGuard(asio::execution_context& context) : service(context) {}
    ~TeardownGuard() override { Teardowns::instance().wait_all(); }

private:
    void shutdown() override { Teardowns::instance().wait_all(); }
};

}  // namespace

void tie_teardowns_to(asio::execution_context& runtime) { (void)asio::use_service<TeardownGuard>(runtime); }

PeerConnection::~PeerConnection() {
    if (!impl_ || !impl_->begin_close()) return;
    Teardowns::instance().start(std::move(impl_));
}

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

veltor::Result<std::shared_ptr<DataChannel>> PeerConnection::create_data_channel(const std::string& label) {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->closing) return veltor::Error("the peer connection is closed");
        if (impl_->offered) return veltor::Error("a data channel must be created before the offer");
    }
    GstStructure* options = gst_structure_new("data-channel-options", "ordered", G_TYPE_BOOLEAN, TRUE, "negotiated",
                                              G_TYPE_BOOLEAN, FALSE, nullptr);
    GstWebRTCDataChannel* object = nullptr;
    g_signal_emit_by_name(impl_->webrtc, "create-data-channel", label.c_str(), options, &object);
    gst_structure_free(options);
    if (object == nullptr) return veltor::Error("could not create the data channel \"" + label + "\"");

    auto channel = std::make_shared<DataChannel::Impl>();
    channel->channel = object;
    g_signal_connect(object, "on-open", G_CALLBACK(&DataChannel::Impl::on_open_signal), channel.get());
    g_signal_connect(object, "on-close", G_CALLBACK(&DataChannel::Impl::on_close_signal), channel.get());
    g_signal_connect(object, "on-message-data", G_CALLBACK(&DataChannel::Impl::on_data), channel.get());
    g_signal_connect(object, "on-message-string", G_CALLBACK(&DataChannel::Impl::on_string), channel.get());
    {
        std::lock_guard lock(impl_->mutex);
        impl_->channels.push_back(channel);
    }
    return std::make_shared<DataChannel>(label, channel);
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
    GstSDPMessage* message = nullptr;
    gst_sdp_message_new(&message);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), static_cast<guint>(sdp.size()),
                                     message) != GST_SDP_OK ||
        gst_sdp_message_medias_len(message) == 0) {
        gst_sdp_message_free(message);
        co_return veltor::Error("the answer is not a session description");
    }
    const Description answer(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message));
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

DataChannel::DataChannel(std::string label, std::shared_ptr<Impl> impl)
    : label_(std::move(label)), impl_(std::move(impl)) {}

namespace {

bool is_open_now(GstWebRTCDataChannel* channel) {
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(channel, "ready-state", &state, nullptr);
    return state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
}

// The channel to send on. Sending on a channel that is not open queues nothing.
veltor::Result<GObjectPtr<GstWebRTCDataChannel>> open_for_sending(DataChannel::Impl& impl) {
    auto channel = impl.get();
    if (!channel) return veltor::Error("the peer connection is closed");
    if (!is_open_now(channel.get())) return veltor::Error("the data channel is not open");
    return channel;
}

veltor::Status sent(gboolean ok, GError* raw) {
    const GErrorPtr error(raw);
    if (ok) return {};
    return veltor::Error(error ? error->message : "the data channel did not take the message");
}

}  // namespace

bool DataChannel::is_open() const {
    const auto channel = impl_->get();
    return channel && is_open_now(channel.get());
}

void DataChannel::on_message(std::function<void(DataMessage)> handler) { impl_->message.set(std::move(handler)); }
void DataChannel::on_open(std::function<void()> handler) { impl_->open.set(std::move(handler)); }
void DataChannel::on_close(std::function<void()> handler) { impl_->close.set(std::move(handler)); }

veltor::Status DataChannel::send(std::span<const std::uint8_t> bytes) {
    const auto channel = open_for_sending(*impl_);
    if (!channel) return channel.error();
    GBytes* data = g_bytes_new(bytes.data(), bytes.size());
    GError* error = nullptr;
    const gboolean ok = gst_webrtc_data_channel_send_data_full(channel->get(), data, &error);
    g_bytes_unref(data);
    return sent(ok, error);
}

veltor::Status DataChannel::send_text(std::string_view text) {
    const auto channel = open_for_sending(*impl_);
    if (!channel) return channel.error();
    const std::string terminated(text);
    GError* error = nullptr;
    const gboolean ok = gst_webrtc_data_channel_send_string_full(channel->get(), terminated.c_str(), &error);
    return sent(ok, error);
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
