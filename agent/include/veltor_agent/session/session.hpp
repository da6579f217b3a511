// One admitted peer's remote session as the host task sees it, the queue on
// which sessions report to the host task, and the seam through which each
// data channel of a session is served.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veltor/channel.hpp"
#include "veltor/error.hpp"
#include "veltor_agent/access/agents.hpp"
#include "veltor_agent/host/blocking.hpp"
#include "veltor_agent/session/pipeline.hpp"

namespace veltor_agent::platform::webrtc {
class DataChannel;
class VideoTrack;
}  // namespace veltor_agent::platform::webrtc

namespace veltor_agent::session {

// One message from a session (or its control channel) to the host task,
// stamped with the number of the session that sent it.
struct Outgoing {
    enum class Kind { Offer, Ice, Ended, Error };
    Kind kind = Kind::Ended;
    std::uint64_t session_no = 0;
    // The offer's SDP, a local candidate as JSON text, or the error text for
    // the peer; empty for Ended.
    std::string text;

    static Outgoing offer(std::uint64_t no, std::string sdp) { return {Kind::Offer, no, std::move(sdp)}; }
    static Outgoing ice(std::uint64_t no, std::string candidate) { return {Kind::Ice, no, std::move(candidate)}; }
    static Outgoing ended(std::uint64_t no) { return {Kind::Ended, no, {}}; }
    static Outgoing error(std::uint64_t no, std::string text) { return {Kind::Error, no, std::move(text)}; }
    bool operator==(const Outgoing&) const = default;
};

// The one receiving end of the queue, used by the host task: try_receive,
// and set_waker to hear of new items (see veltor::Receiver).
using OutgoingReceiver = veltor::Receiver<Outgoing>;

class OutgoingSender;

// A new unbounded queue: its first sending end and its receiving end.
std::pair<OutgoingSender, OutgoingReceiver> outgoing_queue();

// A sending end of the queue. Copies share the queue; sending never blocks
// and may happen on any thread. Items sent after the receiver is gone are
// dropped.
class OutgoingSender {
public:
    void send(Outgoing item) const { (void)sender_.try_send(std::move(item)); }

private:
    friend std::pair<OutgoingSender, OutgoingReceiver> outgoing_queue();
    explicit OutgoingSender(veltor::Sender<Outgoing> sender) : sender_(std::move(sender)) {}
    veltor::Sender<Outgoing> sender_;
};

// ---- Data channels ------------------------------------------------------------

// Where work runs beside the sessions: tasks on the host runtime's threads,
// one beside another, and work that blocks on its blocking pool.
struct Runtime {
    boost::asio::any_io_executor executor;
    std::shared_ptr<BlockingPool> blocking;
};

// What a channel's handler is given for one session, right after the session
// created the channel and before its offer.
struct ChannelContext {
    std::shared_ptr<platform::webrtc::DataChannel> channel;
    agents::Role role;
    std::uint64_t session_no = 0;
    // Reports to the host task, like the session's own items.
    OutgoingSender outgoing;
    pipeline::PipelineConfig config;
    // The session's strand: its timers and tasks run there, one at a time.
    boost::asio::any_io_executor strand;
    Runtime runtime;
    // Set to ask the encoder for a key frame.
    std::shared_ptr<std::atomic<bool>> keyframe;
};

// What a handler leaves with a session. The session owns it and destroys it
// when the session is released, before the pipeline stops and the peer
// connection closes; its destructor must not block for long. The handlers
// installed on the channel live on until the peer connection lets go of them.
class ChannelAttachment {
public:
    virtual ~ChannelAttachment() = default;
};

// The attachment of a channel whose threads or tasks poll or wait: a signal
// that is set when the session destroys it.
class ReleaseSignal final : public ChannelAttachment {
public:
    ReleaseSignal() : sender_(veltor::one_shot<bool>().first) {}
    ~ReleaseSignal() override { (void)sender_.set(true); }
    ReleaseSignal(const ReleaseSignal&) = delete;
    ReleaseSignal& operator=(const ReleaseSignal&) = delete;

    // Ready once the session is released.
    veltor::OneShotReceiver<bool> released() const { return sender_.subscribe(); }
    // A second setter, for a handler that also ends its work itself (when its
    // channel closes, say).
    veltor::OneShotSender<bool> setter() const { return sender_; }

private:
    const veltor::OneShotSender<bool> sender_;
};

// Serves one data channel of the sessions that get it. Handlers are shared by
// every session and registered from outside (see channels.hpp); a new channel
// is a new handler, not a change to Session::start.
class ChannelHandler {
public:
    virtual ~ChannelHandler() = default;
    virtual std::string_view label() const = 0;
    // Whether a session of this role gets the channel at all.
    virtual bool wanted(const agents::Role& role) const = 0;
    // Installs the channel's handlers. Runs on the session's start, never
    // blocks; may return nothing when there is nothing to release.
    virtual std::unique_ptr<ChannelAttachment> attach(ChannelContext context) const = 0;
};

// The channels of a session, in the order they are created and attached.
using ChannelHandlers = std::vector<std::shared_ptr<const ChannelHandler>>;

// A remote session. Only the host task calls it, one call at a time.
// Destroying a session without close() releases it; implementations call
// release() from their destructor. Releasing destroys what the channels'
// handlers attached.
class Session {
public:
    using StartResult = veltor::Result<std::unique_ptr<Session>>;

    virtual ~Session() = default;

    virtual const agents::Role& role() const = 0;
    virtual std::uint64_t session_no() const = 0;
    // Applies the peer's answer; the host has checked its MAC.
    virtual boost::asio::awaitable<veltor::Status> on_answer(std::string sdp) = 0;
    // Applies one remote candidate, given as the JSON text of a candidate record.
    virtual boost::asio::awaitable<veltor::Status> on_ice(std::string candidate_json) = 0;
    // Destroys the channels' attachments and stops the pipeline; idempotent.
    virtual void release() = 0;
    // Releases the session and closes its peer connection.
    virtual boost::asio::awaitable<void> close() = 0;

    // Starts the WebRTC session of an admitted peer on the caller's executor,
    // which runs the session's tasks and timers (on a strand of its own) from
    // then on, with the `channels` that the role is wanted for, created and
    // attached in their order before the offer. Work that blocks (the
    // pipeline's start, handing memory back after a close) goes to the
    // runtime's blocking pool. With "VELTORA_ICE_LOOPBACK" set to "1" the
    // peer connection also gathers candidates on loopback addresses, for a
    // viewer on the same machine (tests, local development); the ICE layer
    // skips them otherwise. A start that fails after attaching a channel
    // destroys what it attached.
    static boost::asio::awaitable<StartResult> start(agents::Role role, OutgoingSender outgoing,
                                                     std::uint64_t session_no, pipeline::PipelineConfig cfg,
                                                     ChannelHandlers channels, Runtime runtime);
};

// How long a peer connection may stay disconnected before its session asks
// the host to end it: long enough to ride out a brief network change.
inline constexpr std::chrono::seconds kDisconnectedGrace{8};

// Sessions started after this call wait `grace` instead of kDisconnectedGrace;
// std::nullopt restores it. For tests, which cannot wait that long per case.
void set_disconnected_grace(std::optional<std::chrono::milliseconds> grace);

// How long after its offer a session may go without its peer connection ever
// reaching connected before it asks the host to end it. A viewer that
// vanishes after the offer never starts ICE, so no failed or disconnected
// state would ever end its session, and the host would go on encoding for
// nobody. Long enough for a viewer to answer and for ICE to get through
// relay candidates on a slow network.
inline constexpr std::chrono::seconds kConnectLimit{30};

// Sessions started after this call allow `limit` instead of kConnectLimit;
// std::nullopt restores it. For tests.
void set_connect_limit(std::optional<std::chrono::milliseconds> limit);

// How the host task starts a session: Session::start, or a test double.
using Starter = std::function<boost::asio::awaitable<Session::StartResult>(
    agents::Role role, OutgoingSender outgoing, std::uint64_t session_no, pipeline::PipelineConfig cfg)>;

// The session's frame writer: writes every frame of `frames` to `track`
// until the queue ends. A frame that the track drops because earlier ones
// still wait sets `keyframe`, so that the viewer's picture mends with the
// next frame instead of staying broken until a periodic key frame.
//
// Until `connected` is ready (set, or abandoned once the connection is gone)
// only the first frame goes to the track, where it waits for the connection
// and leaves the moment it is up; the frames after it wait in the queue, so
// that the track never drops frames nobody could receive yet and the encoder,
// finding the queue full, waits instead of encoding key frames for nothing.
boost::asio::awaitable<void> write_frames(pipeline::FrameQueueReceiver frames,
                                          std::shared_ptr<platform::webrtc::VideoTrack> track,
                                          std::shared_ptr<std::atomic<bool>> keyframe,
                                          veltor::OneShotReceiver<bool> connected);

// Starts sessions with Session::start, these channels and the runtime.
Starter starter(ChannelHandlers channels, Runtime runtime);

}  // namespace veltor_agent::session
