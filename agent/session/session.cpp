#include "veltor_agent/session/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include "platform/memory.hpp"
#include "platform/trial_trace.hpp"
#include "platform/webrtc.hpp"
#include "veltor/env.hpp"
#include "veltor/json.hpp"
#include "veltor/log.hpp"
#include "veltor/loggable.hpp"
#include "veltor_agent/media/rate.hpp"
#include "veltor_agent/platform/thread_name.hpp"
#include "veltor_agent/session/ice.hpp"

namespace veltor_agent::session {

std::pair<OutgoingSender, OutgoingReceiver> outgoing_queue() {
    auto [sender, receiver] = veltor::channel<Outgoing>();
    return {OutgoingSender(std::move(sender)), std::move(receiver)};
}

// --- The WebRTC session ------------------------------------------------------

namespace {

namespace asio = boost::asio;
namespace webrtc = platform::webrtc;
using webrtc::CandidateInit;
using webrtc::PeerConnection;
using webrtc::PeerState;
using Strand = asio::strand<asio::any_io_executor>;
using SharedFlag = std::shared_ptr<std::atomic<bool>>;
using SharedBitrate = std::shared_ptr<std::atomic<std::uint32_t>>;

std::shared_ptr<spdlog::logger> logger() { return veltor::log::get("veltor_agent::session"); }

std::atomic<std::chrono::milliseconds> disconnected_grace{kDisconnectedGrace};
std::atomic<std::chrono::milliseconds> connect_limit{kConnectLimit};

bool gathers_on_loopback() { return veltor::env::text("VELTORA_ICE_LOOPBACK") == "1"; }

// The session's pipeline, once one has started. Its mutex is never held while
// a pipeline stops, which waits for the pipeline's threads.
class PipelineSlot {
public:
    // Keeps `started`; a pipeline already kept is stopped.
    void put(pipeline::Pipeline started) {
        std::optional<pipeline::Pipeline> previous;
        {
            std::lock_guard lock(mutex_);
            previous = std::exchange(pipeline_, std::move(started));
        }
    }

    // Stops the pipeline kept, if any.
    void clear() {
        std::optional<pipeline::Pipeline> taken;
        {
            std::lock_guard lock(mutex_);
            taken.swap(pipeline_);
        }
    }

private:
    std::mutex mutex_;
    std::optional<pipeline::Pipeline> pipeline_;
};

// Local candidates on their way to the host. Gathering begins when the offer
// becomes the local description, before the start can queue the offer; a
// candidate that reached the viewer ahead of the offer would be useless, so
// candidates wait here until the offer has gone.
class CandidateOutlet {
public:
    CandidateOutlet(OutgoingSender outgoing, std::uint64_t session_no)
        : outgoing_(std::move(outgoing)), session_no_(session_no) {}

    // Queues the offer, then the candidates that waited for it.
    void open_with_offer(std::string sdp) {
        std::lock_guard lock(mutex_);
        outgoing_.send(Outgoing::offer(session_no_, std::move(sdp)));
        for (auto& candidate : held_) outgoing_.send(Outgoing::ice(session_no_, std::move(candidate)));
        held_.clear();
        open_ = true;
    }

    void send(std::string candidate_json) {
        std::lock_guard lock(mutex_);
        if (open_) {
            outgoing_.send(Outgoing::ice(session_no_, std::move(candidate_json)));
        } else {
            held_.push_back(std::move(candidate_json));
        }
    }

private:
    std::mutex mutex_;
    bool open_ = false;
    std::vector<std::string> held_;
    const OutgoingSender outgoing_;
    const std::uint64_t session_no_;
};

// A candidate record as one compact JSON object with all four keys in the
// standard's order; absent values are null.
std::optional<std::string> candidate_json(const CandidateInit& candidate) {
    using Json = nlohmann::ordered_json;
    const auto text_or_null = [](const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); };
    Json record;
    record["candidate"] = candidate.candidate;
    record["sdpMid"] = text_or_null(candidate.sdp_mid);
    record["sdpMLineIndex"] = candidate.sdp_mline_index ? Json(*candidate.sdp_mline_index) : Json(nullptr);
    record["usernameFragment"] = text_or_null(candidate.username_fragment);
    try {
        return record.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // text that is not UTF-8
    }
}

// A candidate record: "candidate" is required; the others may be missing or
// null; other keys are ignored, and of a repeated key the last one counts.
constexpr auto kCandidateFields = std::tuple{
    veltor::json::required("candidate", &CandidateInit::candidate),
    veltor::json::defaulted("sdpMid", &CandidateInit::sdp_mid),
    veltor::json::defaulted("sdpMLineIndex", &CandidateInit::sdp_mline_index),
    veltor::json::defaulted("usernameFragment", &CandidateInit::username_fragment),
};

veltor::Result<CandidateInit> parse_candidate(std::string_view text) {
    auto doc = veltor::json::parse(text, {.repeats = veltor::json::Repeats::LastWins, .byte_order_mark = true});
    if (!doc) return doc.error().context("the ICE candidate is not JSON");
    auto candidate = veltor::json::read_record(*doc, kCandidateFields);
    if (!candidate) return candidate.error().context("the ICE candidate is not a candidate record");
    return candidate;
}

// Turns the peer connection's states into the end of the session: at once
// when it fails or closes, after the grace period when it stays disconnected,
// and when it has not connected within the limit after the offer.
class ConnectionWatch : public std::enable_shared_from_this<ConnectionWatch> {
public:
    // `connected` is set when the connection is first up; dropped unset
    // with the watch when it never is.
    ConnectionWatch(Strand strand, OutgoingSender outgoing, std::weak_ptr<PeerConnection> peer,
                    std::uint64_t session_no, std::chrono::milliseconds grace, veltor::OneShotSender<bool> connected)
        : strand_(std::move(strand)),
          outgoing_(std::move(outgoing)),
          peer_(std::move(peer)),
          session_no_(session_no),
          grace_(grace),
          connected_signal_(std::move(connected)) {}

    // Called on the stack's thread.
    void report(PeerState state) {
        asio::post(strand_, [self = shared_from_this(), state] { self->changed(state); });
    }

    // Called once the offer has been queued.
    void expect_connection_within(std::chrono::milliseconds limit) {
        asio::post(strand_, [self = shared_from_this(), limit] {
            auto timer = std::make_shared<asio::steady_timer>(self->strand_, limit);
            timer->async_wait([self, timer, limit](const boost::system::error_code& error) {
                // A session closed meanwhile has let go of its peer connection.
                if (error || self->connected_ || self->peer_.expired()) return;
                logger()->info("peer connection: not connected {}s after the offer",
                               std::chrono::duration_cast<std::chrono::seconds>(limit).count());
                self->outgoing_.send(Outgoing::ended(self->session_no_));
            });
        });
    }

private:
    void changed(PeerState state) {
        logger()->info("peer connection: {}", webrtc::state_name(state));
        if (state == PeerState::Connected) {
            connected_ = true;
            (void)connected_signal_.set(true);
        }
        if (state == PeerState::Failed || state == PeerState::Closed) {
            outgoing_.send(Outgoing::ended(session_no_));
        } else if (state == PeerState::Disconnected) {
            // Every disconnection waits on its own timer, and only the state
            // at the end of its wait counts.
            auto timer = std::make_shared<asio::steady_timer>(strand_, grace_);
            timer->async_wait([self = shared_from_this(), timer](const boost::system::error_code& error) {
                if (!error) self->grace_over();
            });
        }
    }

    void grace_over() {
        const auto peer = peer_.lock();
        if (peer && peer->state() == PeerState::Disconnected) outgoing_.send(Outgoing::ended(session_no_));
    }

    const Strand strand_;
    const OutgoingSender outgoing_;
    const std::weak_ptr<PeerConnection> peer_;
    const std::uint64_t session_no_;
    const std::chrono::milliseconds grace_;
    const veltor::OneShotSender<bool> connected_signal_;
    bool connected_ = false;  // ever, on the strand
};

// What the viewer's RTCP steers: the encoder's bitrate, through the rate
// controller, and key frames.
struct Feedback {
    rate::RateController rate;
    SharedBitrate target_bitrate;
    SharedFlag keyframe;
};

void read_rtcp(Feedback& feedback, const std::vector<webrtc::RtcpPacket>& packets) {
    for (const auto& packet : packets) {
        if (const auto* report = std::get_if<webrtc::ReceiverReport>(&packet)) {
            for (const std::uint8_t fraction_lost : report->fraction_lost) {
                if (const auto bitrate = feedback.rate.on_report(fraction_lost)) feedback.target_bitrate->store(*bitrate);
            }
        } else {
            logger()->debug("the viewer asks for a key frame");
            feedback.keyframe->store(true);  // a picture-loss indication or a full-intra request
        }
    }
}

// What a release ends, once: the released flag (which a pipeline still
// starting looks at), then the channels' attachments, destroyed in the order
// the channels were attached. Releasing again, or destroying it afterwards,
// changes nothing.
class Attachments {
public:
    Attachments() : Attachments(veltor::one_shot<bool>()) {}
    ~Attachments() { release(); }
    Attachments(const Attachments&) = delete;
    Attachments& operator=(const Attachments&) = delete;

    const veltor::OneShotReceiver<bool>& released() const { return released_receiver_; }

    void add(std::unique_ptr<ChannelAttachment> attachment) {
        if (attachment) attachments_.push_back(std::move(attachment));
    }

    void release() {
        if (!released_sender_.set(true)) return;
        for (auto& attachment : attachments_) attachment.reset();
        attachments_.clear();
    }

private:
    explicit Attachments(std::pair<veltor::OneShotSender<bool>, veltor::OneShotReceiver<bool>> released)
        : released_sender_(std::move(released.first)), released_receiver_(std::move(released.second)) {}

    const veltor::OneShotSender<bool> released_sender_;
    const veltor::OneShotReceiver<bool> released_receiver_;
    std::vector<std::unique_ptr<ChannelAttachment>> attachments_;
};

struct PipelineStart {
    pipeline::PipelineConfig cfg;
    pipeline::FrameQueueSender frames;
    SharedFlag keyframe;
    SharedBitrate target_bitrate;
    std::shared_ptr<PipelineSlot> slot;
    veltor::OneShotReceiver<bool> released;
    OutgoingSender outgoing;
    std::uint64_t session_no = 0;
};

void start_pipeline_task(PipelineStart job) {
    // A pipeline that stops delivering pictures (the capture ended, nothing
    // was captured, the encoder failed) must not leave the viewer watching a
    // frozen or black picture: the host ends the session and tells the peer.
    auto on_failure = [outgoing = job.outgoing, session_no = job.session_no](const veltor::Error& error) {
        outgoing.send(Outgoing::error(session_no, error.message()));
    };
    auto started =
        pipeline::start(job.cfg, std::move(job.frames), job.keyframe, job.target_bitrate, std::move(on_failure));
    if (!started) {
        logger()->error("capture failed to start: {}", started.error().full());
        job.outgoing.send(Outgoing::error(job.session_no, started.error().message()));
        return;
    }
    job.slot->put(std::move(*started));
    // A release sets the flag before it empties the slot, so a pipeline that
    // finished starting after a release is stopped here, whichever ran first.
    if (job.released.ready()) job.slot->clear();
}

class WebRtcSession final : public Session {
public:
    WebRtcSession(agents::Role role, std::shared_ptr<PeerConnection> peer, std::shared_ptr<PipelineSlot> pipeline,
                  std::unique_ptr<Attachments> attachments, std::uint64_t session_no,
                  std::shared_ptr<BlockingPool> blocking)
        : role_(std::move(role)),
          peer_(std::move(peer)),
          pipeline_(std::move(pipeline)),
          attachments_(std::move(attachments)),
          session_no_(session_no),
          blocking_(std::move(blocking)) {}

    // The peer connection, dropped with the session, shuts down on its own.
    ~WebRtcSession() override { release(); }

    WebRtcSession(const WebRtcSession&) = delete;
    WebRtcSession& operator=(const WebRtcSession&) = delete;

    const agents::Role& role() const override { return role_; }
    std::uint64_t session_no() const override { return session_no_; }

    asio::awaitable<veltor::Status> on_answer(std::string sdp) override {
        auto setting = peer_->set_remote_answer(std::move(sdp));
        veltor::Status set = co_await std::move(setting);
        if (!set) co_return set;
        remote_set_ = true;
        const std::vector<CandidateInit> pending = std::exchange(pending_candidates_, {});
        for (const auto& candidate : pending) {
            if (auto added = peer_->add_remote_candidate(candidate); !added) co_return added;
        }
        co_return veltor::Status();
    }

    asio::awaitable<veltor::Status> on_ice(std::string candidate_json) override {
        auto candidate = parse_candidate(candidate_json);
        if (!candidate) co_return candidate.error();
        logger()->debug("remote ICE candidate: {}", veltor::loggable(candidate->candidate));
        if (!remote_set_) {
            pending_candidates_.push_back(std::move(*candidate));
            co_return veltor::Status();
        }
        co_return peer_->add_remote_candidate(*candidate);
    }

    void release() override {
        attachments_->release();
        pipeline_->clear();
    }

    asio::awaitable<void> close() override {
        release();
        auto closing = peer_->close();
        co_await std::move(closing);
        // Pipeline and stack are gone: their frames and buffers can go back.
        blocking_->post([] { platform::return_free_memory(); });
    }

private:
    const agents::Role role_;
    std::vector<CandidateInit> pending_candidates_;
    const std::shared_ptr<PeerConnection> peer_;
    const std::shared_ptr<PipelineSlot> pipeline_;
    const std::unique_ptr<Attachments> attachments_;
    const std::uint64_t session_no_;
    const std::shared_ptr<BlockingPool> blocking_;
    bool remote_set_ = false;
};

// The ICE configuration in the WebRTC adapter's own terms.
webrtc::PeerOptions peer_options(std::vector<IceServer> servers) {
    webrtc::PeerOptions options;
    for (IceServer& server : servers) {
        options.ice_servers.push_back({std::move(server.urls), std::move(server.username), std::move(server.credential)});
    }
    options.policy = ice_policy() == IcePolicy::Relay ? webrtc::IcePolicy::Relay : webrtc::IcePolicy::All;
    options.gather_loopback = gathers_on_loopback();
    return options;
}

}  // namespace

void set_disconnected_grace(std::optional<std::chrono::milliseconds> grace) {
    disconnected_grace.store(grace.value_or(kDisconnectedGrace));
}

void set_connect_limit(std::optional<std::chrono::milliseconds> limit) {
    connect_limit.store(limit.value_or(kConnectLimit));
}

asio::awaitable<Session::StartResult> Session::start(agents::Role role, OutgoingSender outgoing,
                                                     std::uint64_t session_no, pipeline::PipelineConfig cfg,
                                                     ChannelHandlers channels, Runtime runtime) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    const Strand strand = asio::make_strand(executor);
    // After the strand, so that a peer connection dropped with the runtime is
    // torn down before the strands' service goes.
    webrtc::tie_teardowns_to(asio::query(executor, asio::execution::context));

    auto keyframe = std::make_shared<std::atomic<bool>>(true);
    auto target_bitrate = std::make_shared<std::atomic<std::uint32_t>>(cfg.bitrate_bps);
    auto frames = pipeline::frame_queue(pipeline::kFrameQueueCapacity);
    auto [connected_sender, connected] = veltor::one_shot<bool>();

    // Discarded with a start that fails below, which releases what was
    // attached and stops the pipeline.
    auto attachments = std::make_unique<Attachments>();

    // Capture and the encoder's first frame take longer to get going than
    // the signalling that follows (ICE servers, offer, answer, connection),
    // and nothing of it waits for them: they start first, so that the first
    // picture waits in the track when the connection comes up.
    auto slot = std::make_shared<PipelineSlot>();
    const bool video = role.scopes.view && !role.headless;
    if (video) {
        PipelineStart job{cfg,  std::move(frames.first), keyframe, target_bitrate, slot, attachments->released(), outgoing,
                          session_no};
        // Shared, since the pool copies its jobs and the frame queue's end is one of a kind.
        auto shared = std::make_shared<PipelineStart>(std::move(job));
        runtime.blocking->post([shared] { start_pipeline_task(std::move(*shared)); });
    }

    auto fetching = ice_servers();
    std::vector<IceServer> servers = co_await std::move(fetching);
    auto created = PeerConnection::create(peer_options(std::move(servers)));
    if (!created) co_return created.error();
    const std::shared_ptr<PeerConnection> peer = std::move(*created);

    if (video) {
        auto added = peer->add_video_track();
        if (!added) co_return added.error();
        const std::shared_ptr<webrtc::VideoTrack> track = std::move(*added);
        auto feedback = std::make_shared<Feedback>(Feedback{rate::RateController(cfg.bitrate_bps), target_bitrate, keyframe});
        asio::co_spawn(strand, write_frames(std::move(frames.second), track, keyframe, std::move(connected)),
                       asio::detached);
        track->on_rtcp([strand, feedback](std::vector<webrtc::RtcpPacket> packets) {
            asio::post(strand, [feedback, packets = std::move(packets)] { read_rtcp(*feedback, packets); });
        });
    }

    for (const auto& handler : channels) {
        if (!handler->wanted(role)) continue;
        auto channel = peer->create_data_channel(std::string(handler->label()));
        if (!channel) co_return channel.error();
        attachments->add(handler->attach(
            ChannelContext{std::move(*channel), role, session_no, outgoing, cfg, strand, runtime, keyframe}));
    }

    auto outlet = std::make_shared<CandidateOutlet>(outgoing, session_no);
    peer->on_local_candidate([outlet](std::optional<CandidateInit> candidate) {
        if (!candidate) return;
        logger()->debug("local ICE candidate: {}", candidate->candidate);
        if (auto json = candidate_json(*candidate)) outlet->send(std::move(*json));
    });

    auto watch = std::make_shared<ConnectionWatch>(strand, outgoing, std::weak_ptr<PeerConnection>(peer), session_no,
                                                   disconnected_grace.load(), std::move(connected_sender));
    peer->on_state_change([watch](PeerState state) { watch->report(state); });

    auto offering = peer->create_offer();
    veltor::Result<std::string> offer = co_await std::move(offering);
    if (!offer) co_return offer.error();
    outlet->open_with_offer(std::move(*offer));
    watch->expect_connection_within(connect_limit.load());

    co_return std::unique_ptr<Session>(std::make_unique<WebRtcSession>(std::move(role), peer, std::move(slot),
                                                                       std::move(attachments), session_no,
                                                                       std::move(runtime.blocking)));
}

Starter starter(ChannelHandlers channels, Runtime runtime) {
    return [channels = std::move(channels), runtime = std::move(runtime)](
               agents::Role role, OutgoingSender outgoing, std::uint64_t session_no, pipeline::PipelineConfig cfg) {
        return Session::start(std::move(role), std::move(outgoing), session_no, std::move(cfg), channels, runtime);
    };
}

asio::awaitable<void> write_frames(pipeline::FrameQueueReceiver frames, std::shared_ptr<webrtc::VideoTrack> track,
                                   std::shared_ptr<std::atomic<bool>> keyframe,
                                   veltor::OneShotReceiver<bool> connected) {
    bool first = true;
    for (;;) {
        auto receiving = frames.async_receive(asio::use_awaitable);
        std::optional<pipeline::EncodedFrame> frame = co_await std::move(receiving);
        if (!frame) co_return;
        if (first) {
            logger()->debug("first video frame handed to the track ({} bytes)", frame->data.size());
        } else if (!connected.ready()) {
            // The first frame waits in the track; the ones after it wait
            // here, until the connection is up or gone.
            auto waiting = connected.async_wait(asio::as_tuple(asio::use_awaitable));
            (void)co_await std::move(waiting);
        }
        first = false;
        // A frame that the stack refuses is lost; the next one goes as usual,
        // unless the lost frame is one the next would be predicted from.
        if (frame->trial != 0) platform::trial::mark(*logger(), frame->trial, "to the track");
        const veltor::Status written = track->write(std::move(frame->data), frame->duration, frame->trial);
        if (!written && written.error().code() == webrtc::kFrameDropped) keyframe->store(true);
    }
}

}  // namespace veltor_agent::session
