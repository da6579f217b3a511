// The WebRTC stack as a session uses it: one offering peer connection with an
// H.264 video track, data channels by label, trickled candidates, connection
// states and the viewer's RTCP feedback. GStreamer's webrtcbin serves it
// (the *_gst files beside this one); nothing here names GStreamer.
//
// Handlers run on the stack's own threads. They must only hand work over
// (post, queue, set a flag) and never block: a slow handler stalls the whole
// peer connection. Handlers of one kind are called one at a time, in order.
// The peer connection lets go of every handler when it is closed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/data_channel.hpp"
#include "veltor/error.hpp"

namespace veltor_agent::platform::webrtc {

// The WebRTC standard's peer-connection states.
enum class PeerState { New, Connecting, Connected, Disconnected, Failed, Closed };

// The standard's name of a state: "new", "connecting", ...
std::string_view state_name(PeerState state);

// The standard's candidate-initialisation dictionary.
struct CandidateInit {
    std::string candidate;  // "candidate:..." without "a="
    std::optional<std::string> sdp_mid;
    std::optional<std::uint16_t> sdp_mline_index;
    std::optional<std::string> username_fragment;
    bool operator==(const CandidateInit&) const = default;
};

// RTCP from the viewer about our video, reduced to what the session acts on.
struct ReceiverReport {
    // The fraction-lost field (0..255, in 1/256) of each reception block
    // about our video, in packet order.
    std::vector<std::uint8_t> fraction_lost;
};
struct PictureLoss {};
struct FullIntraRequest {};
using RtcpPacket = std::variant<ReceiverReport, PictureLoss, FullIntraRequest>;

// The standard's RTCIceServer: STUN or TURN URLs with the TURN credentials
// (empty when none).
struct IceServer {
    std::vector<std::string> urls;
    std::string username;
    std::string credential;
    bool operator==(const IceServer&) const = default;
};

// The standard's ICE transport policies: every candidate type, or relay only.
enum class IcePolicy { All, Relay };

struct PeerOptions {
    std::vector<IceServer> ice_servers;
    IcePolicy policy = IcePolicy::All;
    // Also gather candidates on 127.0.0.1, which the ICE layer skips by
    // default: for peers on the same machine, as in tests.
    bool gather_loopback = false;
};

// The video's stream id. The track id is the stack's own name of its
// transceiver ("webrtctransceiver0" and the like): it cannot be set to "video".
inline constexpr std::string_view kVideoStreamId = "veltor";
inline constexpr std::string_view kH264Fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";

// Without "a=max-message-size" in the offer both ends cap a data-channel
// message at 64 KiB; a larger message fails to send.
inline constexpr std::size_t kMaxMessageBytes = 65536;

// How long the viewer may send no RTCP at all while our video flows before a
// connection counts as disconnected. The stack itself never reports a viewer
// that went away.
inline constexpr std::chrono::seconds kRtcpSilenceLimit{3};

// The error code of a frame that VideoTrack::write dropped.
inline constexpr std::string_view kFrameDropped = "FrameDropped";

class VideoTrack {
public:
    // The stack's own track id (see kVideoStreamId).
    const std::string& track_id() const { return track_id_; }

    // Sends one whole Annex-B access unit that lasts `duration`. Fails when the
    // stack refuses it (closed peer connection), and with the code
    // kFrameDropped when earlier frames still wait for the network: then this
    // frame is lost and the next one must be a key frame. A frame of an
    // input-to-frame `trial` (see trial_trace.hpp) has its first and last
    // packets marked as they are handed to the network.
    veltor::Status write(std::span<const std::uint8_t> access_unit, std::chrono::nanoseconds duration,
                         std::uint64_t trial = 0);
    // The same, taking the bytes over instead of copying them.
    veltor::Status write(std::vector<std::uint8_t>&& access_unit, std::chrono::nanoseconds duration,
                         std::uint64_t trial = 0);

    // The viewer's receiver reports, picture-loss indications and full-intra
    // requests about this track, one call per received RTCP packet batch
    // that holds any of them.
    void on_rtcp(std::function<void(std::vector<RtcpPacket>)> handler);

    struct Impl;
    VideoTrack(std::string track_id, std::shared_ptr<Impl> impl);

private:
    std::string track_id_;
    std::shared_ptr<Impl> impl_;
};

class PeerConnection {
public:
    // A new peer connection, already running. ICE server URLs that cannot be
    // parsed fail it; servers the stack cannot use are left out and logged.
    static veltor::Result<std::shared_ptr<PeerConnection>> create(PeerOptions options);

    // Without close(), the stack is shut down on a thread of its own (see
    // tie_teardowns_to).
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // The one send-only H.264 track with kH264Fmtp and stream id
    // kVideoStreamId. Before create_offer() only.
    veltor::Result<std::shared_ptr<VideoTrack>> add_video_track();

    // An ordered, reliable channel that the peer learns of in-band. Before
    // create_offer() only, so that the offer carries it.
    veltor::Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label);

    // Each gathered local candidate; std::nullopt once gathering has ended.
    void on_local_candidate(std::function<void(std::optional<CandidateInit>)> handler);
    // Every change of state(): the stack's state with the liveness rules
    // applied (an SCTP association in error is failed; no RTCP for
    // kRtcpSilenceLimit while video flows is disconnected until RTCP returns).
    // Not called for the closing that close() does.
    void on_state_change(std::function<void(PeerState)> handler);
    PeerState state() const;

    // Creates the offer and sets it as the local description, which starts
    // gathering. The result is the offer's SDP.
    boost::asio::awaitable<veltor::Result<std::string>> create_offer();
    boost::asio::awaitable<veltor::Status> set_remote_answer(std::string sdp);
    // Candidates given before the answer wait in the stack until it is set.
    veltor::Status add_remote_candidate(const CandidateInit& candidate);

    // Shuts the stack down on a thread of its own and resumes when every
    // thread and socket of this connection is gone. Later calls return at once.
    boost::asio::awaitable<void> close();

    struct Impl;
    explicit PeerConnection(std::shared_ptr<Impl> impl);

private:
    std::shared_ptr<Impl> impl_;
};

// A peer connection dropped without close() lets go of its handlers on its
// teardown thread, and handlers hold the strands and timers of the runtime
// they post to. After this call, `runtime` (an io_context) waits for every
// such teardown when it shuts down, so none outlives the runtime it uses. A
// session ties its runtime before it creates a peer connection.
void tie_teardowns_to(boost::asio::execution_context& runtime);

// The ICE servers in the stack's terms: at most one STUN server
// ("stun://host:port") and TURN servers one by one
// ("turn://user:pass@host:port" with user and password URL-encoded, or
// "turns://..."). Exposed for tests.
struct StackIceServers {
    std::optional<std::string> stun;
    std::vector<std::string> turn;
    // What could not be mapped, with the reason, for the log; never a credential.
    std::vector<std::string> left_out;
};
veltor::Result<StackIceServers> to_stack_ice_servers(const std::vector<IceServer>& servers);

}  // namespace veltor_agent::platform::webrtc
