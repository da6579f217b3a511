// One admitted peer's remote session as the host task sees it, and the queue
// on which sessions report to the host task.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "veltor/error.hpp"
#include "veltor_agent/agents.hpp"
#include "veltor_agent/pipeline.hpp"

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

namespace detail {
struct OutgoingQueueState;
}  // namespace detail

class OutgoingSender;
class OutgoingReceiver;

// A new unbounded queue: its first sending end and its receiving end.
std::pair<OutgoingSender, OutgoingReceiver> outgoing_queue();

// A sending end of the queue. Copies share the queue; sending never blocks
// and may happen on any thread. Items sent after the receiver is gone are
// dropped.
class OutgoingSender {
public:
    void send(Outgoing item) const;

private:
    friend std::pair<OutgoingSender, OutgoingReceiver> outgoing_queue();
    explicit OutgoingSender(std::shared_ptr<detail::OutgoingQueueState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::OutgoingQueueState> state_;
};

// The one receiving end, used by the host task.
class OutgoingReceiver {
public:
    OutgoingReceiver(OutgoingReceiver&&) = default;
    OutgoingReceiver& operator=(OutgoingReceiver&&) = default;
    ~OutgoingReceiver();

    std::optional<Outgoing> try_receive();
    // `waker` runs after every item sent, on the sender's thread and under the
    // queue's lock, so it must only hand over (post) and never block. Once
    // replaced or cleared (an empty function), the old waker is never called
    // again.
    void set_waker(std::function<void()> waker);

private:
    friend std::pair<OutgoingSender, OutgoingReceiver> outgoing_queue();
    explicit OutgoingReceiver(std::shared_ptr<detail::OutgoingQueueState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::OutgoingQueueState> state_;
};

// A remote session. Only the host task calls it, one call at a time.
// Destroying a session without close() releases it; implementations call
// release() from their destructor.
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
    // Stops the pipeline and cancels the control channel; idempotent.
    virtual void release() = 0;
    // Releases the session and closes its peer connection.
    virtual boost::asio::awaitable<void> close() = 0;

    // Starts the WebRTC session of an admitted peer on the caller's executor,
    // which runs the session's tasks and timers from then on. With
    // "VELTORA_ICE_LOOPBACK" set to "1" the peer connection also gathers
    // candidates on loopback addresses, for a viewer on the same machine
    // (tests, local development); the ICE layer skips them otherwise.
    static boost::asio::awaitable<StartResult> start(agents::Role role, OutgoingSender outgoing,
                                                     std::uint64_t session_no,
                                                     pipeline::PipelineConfig cfg);
};

// How long a peer connection may stay disconnected before its session asks
// the host to end it: long enough to ride out a brief network change.
inline constexpr std::chrono::seconds kDisconnectedGrace{8};

// Sessions started after this call wait `grace` instead of kDisconnectedGrace;
// std::nullopt restores it. For tests, which cannot wait that long per case.
void set_disconnected_grace(std::optional<std::chrono::milliseconds> grace);

// How the host task starts a session: Session::start, or a test double.
using Starter = std::function<boost::asio::awaitable<Session::StartResult>(
    agents::Role role, OutgoingSender outgoing, std::uint64_t session_no, pipeline::PipelineConfig cfg)>;

}  // namespace veltor_agent::session
