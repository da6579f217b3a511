// The WebRTC adapter against a real answering webrtcbin in the same process,
// connected over loopback.
#include "platform/webrtc.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "thread_probe.hpp"
#include "webrtc_answerer.hpp"

namespace veltor_agent::platform::webrtc {

void PrintTo(PeerState state, std::ostream* out) { *out << state_name(state); }

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using veltor_test::Answerer;
using veltor_test::eventually;
using veltor_test::Events;
using veltor_test::first_match;
using veltor_test::occurrences;

void rethrow(std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
}

// Runs one asynchronous operation of the adapter to its end.
void run(asio::awaitable<void> operation) {
    asio::io_context io;
    asio::co_spawn(io, std::move(operation), rethrow);
    io.run();
}

template <typename T>
T run(asio::awaitable<T> operation) {
    std::optional<T> result;
    run([&]() -> asio::awaitable<void> { result.emplace(co_await std::move(operation)); }());
    return std::move(*result);
}

std::size_t entries_in(const char* dir) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++count;
    return count;
}

// Real H.264 from OpenH264, whose SPS says constrained baseline as 42c0..,
// one access unit per element, the first a key frame.
const std::vector<std::vector<std::uint8_t>>& encoded_frames() {
    static const auto frames = [] {
        std::vector<std::vector<std::uint8_t>> out;
        GError* error = nullptr;
        GstElement* pipeline = gst_parse_launch(
            "videotestsrc num-buffers=30 pattern=ball ! video/x-raw,format=I420,width=320,height=240,framerate=30/1 "
            "! openh264enc gop-size=30 ! video/x-h264,stream-format=byte-stream,alignment=au "
            "! appsink name=out sync=false",
            &error);
        if (pipeline == nullptr) throw std::runtime_error(error->message);
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
            GstMapInfo map;
            GstBuffer* buffer = gst_sample_get_buffer(sample);
            gst_buffer_map(buffer, &map, GST_MAP_READ);
            out.emplace_back(map.data, map.data + map.size);
            gst_buffer_unmap(buffer, &map);
            gst_sample_unref(sample);
        }
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(sink);
        gst_object_unref(pipeline);
        return out;
    }();
    return frames;
}

// Writes the encoded frames in a loop at 30 frames per second, every other
// one handed over rather than copied, so that the video checks both ways.
class FrameWriter {
public:
    explicit FrameWriter(std::shared_ptr<VideoTrack> track)
        : thread_([track = std::move(track)](std::stop_token stop) {
              const auto& frames = encoded_frames();
              for (std::size_t i = 0; !stop.stop_requested(); ++i) {
                  const auto& frame = frames[i % frames.size()];
                  if (i % 2 == 0) {
                      (void)track->write(frame, 33ms);
                  } else {
                      (void)track->write(std::vector<std::uint8_t>(frame), 33ms);
                  }
                  std::this_thread::sleep_for(33ms);
              }
          }) {}

private:
    std::jthread thread_;
};

PeerOptions loopback_options() { return PeerOptions{{}, IcePolicy::All, true}; }

// One offering peer connection of the adapter and its answerer.
class Pair {
public:
    ~Pair() {
        writer_.reset();
        if (peer) run(peer->close());
    }

    // Creates the offerer with "input" and "sync" (and video when asked for)
    // and records everything it reports.
    void make_offerer(bool video) {
        auto created = PeerConnection::create(loopback_options());
        ASSERT_TRUE(created.ok()) << created.error().full();
        peer = *created;
        if (video) {
            auto track = peer->add_video_track();
            ASSERT_TRUE(track.ok()) << track.error().full();
            video_track = *track;
            video_track->on_rtcp([this](std::vector<RtcpPacket> packets) {
                for (const auto& packet : packets) {
                    if (const auto* report = std::get_if<ReceiverReport>(&packet)) {
                        rtcp.add("rr:" + std::to_string(report->fraction_lost.size()));
                    } else if (std::holds_alternative<PictureLoss>(packet)) {
                        rtcp.add("pli");
                    } else {
                        rtcp.add("fir");
                    }
                }
            });
        }
        for (const std::string label : {"input", "sync"}) {
            auto channel = peer->create_data_channel(label);
            ASSERT_TRUE(channel.ok()) << channel.error().full();
            (*channel)->on_open([this, label] { events.add("open:" + label); });
            (*channel)->on_close([this, label] { events.add("close:" + label); });
            (*channel)->on_message([this, label](DataMessage message) {
                events.add((message.text ? "text:" : "bytes:") + label + ":" +
                           std::string(message.bytes.begin(), message.bytes.end()));
            });
            channels[label] = *channel;
        }
        peer->on_state_change([this](PeerState state) { events.add("state:" + std::string(state_name(state))); });
        peer->on_local_candidate([this](std::optional<CandidateInit> candidate) {
            if (!candidate) {
                events.add("gathering done");
                return;
            }
            {
                std::lock_guard lock(candidates_mutex);
                candidates.push_back(*candidate);
            }
            answerer.add_candidate(*candidate);
        });
    }

    void connect(bool video) {
        make_offerer(video);
        negotiate();
    }

    // Offers, answers and waits for the connection.
    void negotiate() {
        auto made = run(peer->create_offer());
        ASSERT_TRUE(made.ok()) << made.error().full();
        offer = *made;
        const auto answered = run(peer->set_remote_answer(answerer.answer(offer)));
        ASSERT_TRUE(answered.ok()) << answered.error().full();
        ASSERT_TRUE(events.wait_for("state:connected")) << testing::PrintToString(events.all());
    }

    void write_frames() { writer_.emplace(video_track); }

    std::shared_ptr<PeerConnection> peer;
    std::shared_ptr<VideoTrack> video_track;
    std::map<std::string, std::shared_ptr<DataChannel>> channels;
    std::string offer;
    Events events;
    Events rtcp;
    std::mutex candidates_mutex;
    std::vector<CandidateInit> candidates;
    Answerer answerer{[this](CandidateInit candidate) {
        if (auto added = peer->add_remote_candidate(candidate); !added) events.add("bad candidate");
    }};

private:
    std::optional<FrameWriter> writer_;
};

class Connected : public ::testing::Test, public Pair {};

// --- The offer ----------------------------------------------------------------

TEST_F(Connected, OfferHasOneVideoSectionOnlyWhenVideoIsAdded) {
    for (const bool video : {true, false}) {
        SCOPED_TRACE(video ? "with video" : "headless");
        make_offerer(video);
        auto made = run(peer->create_offer());
        ASSERT_TRUE(made.ok()) << made.error().full();
        const std::string& sdp = *made;
        EXPECT_EQ(occurrences(sdp, "m=video "), video ? 1u : 0u) << sdp;
        EXPECT_EQ(occurrences(sdp, "m=application "), 1u) << sdp;
        EXPECT_EQ(occurrences(sdp, "a=fmtp:96 " + std::string(kH264Fmtp) + "\r\n"), video ? 1u : 0u) << sdp;
        EXPECT_EQ(occurrences(sdp, "a=rtpmap:96 H264/90000"), video ? 1u : 0u) << sdp;
        if (video) {
            EXPECT_FALSE(video_track->track_id().empty());
            EXPECT_NE(sdp.find(" msid:veltor " + video_track->track_id() + "\r\n"), std::string::npos) << sdp;
            EXPECT_NE(sdp.find("a=sendonly"), std::string::npos) << sdp;
            EXPECT_NE(sdp.find("a=rtcp-fb:96 nack pli"), std::string::npos) << sdp;
            EXPECT_NE(sdp.find("a=rtcp-fb:96 ccm fir"), std::string::npos) << sdp;
            EXPECT_NE(sdp.find("a=extmap:" + std::to_string(Answerer::kPlayoutDelayId) +
                               " http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n"),
                      std::string::npos)
                << sdp;
        }
        EXPECT_FALSE(channels["input"]->send_text("early").ok());
        // Channels and tracks belong in the offer; later ones are refused.
        EXPECT_FALSE(peer->create_data_channel("late").ok());
        EXPECT_FALSE(peer->add_video_track().ok());
        EXPECT_FALSE(run(peer->create_offer()).ok());
        run(peer->close());
        peer.reset();
    }
}

// --- A connected pair -------------------------------------------------------------

TEST_F(Connected, DataChannelsOpenAndCarryMessagesBothWays) {
    connect(false);
    for (const std::string label : {"input", "sync"}) {
        ASSERT_TRUE(events.wait_for("open:" + label)) << label;
        ASSERT_TRUE(answerer.events.wait_for("channel:" + label)) << label;
        EXPECT_TRUE(channels[label]->is_open());
    }
    ASSERT_TRUE(channels["input"]->send_text("{\"t\":\"key\"}").ok());
    const std::vector<std::uint8_t> bytes = {0, 1, 2, 255};
    ASSERT_TRUE(channels["sync"]->send(bytes).ok());
    EXPECT_TRUE(answerer.events.wait_for("text:input:{\"t\":\"key\"}"));
    EXPECT_TRUE(answerer.events.wait_for("bytes:sync:4"));

    answerer.send_text("sync", "hello");
    answerer.send_bytes("input", {'r', 'a', 'w'});
    EXPECT_TRUE(events.wait_for("text:sync:hello"));
    EXPECT_TRUE(events.wait_for("bytes:input:raw"));

    answerer.close_channel("sync");
    EXPECT_TRUE(events.wait_for("close:sync"));
    EXPECT_TRUE(eventually([&] { return !channels["sync"]->is_open(); }));
    EXPECT_FALSE(channels["sync"]->send_text("gone").ok());
    EXPECT_TRUE(channels["input"]->is_open());
}

TEST_F(Connected, MessagesUpToTheLimitArriveAndLargerOnesFail) {
    connect(false);
    ASSERT_TRUE(events.wait_for("open:sync"));
    ASSERT_TRUE(answerer.events.wait_for("channel:sync"));
    const std::vector<std::uint8_t> largest(65535, 'x');
    ASSERT_TRUE(channels["sync"]->send(largest).ok());
    EXPECT_TRUE(answerer.events.wait_for("bytes:sync:65535"));

    const std::vector<std::uint8_t> oversize(kMaxMessageBytes + 1, 'y');
    EXPECT_FALSE(channels["sync"]->send(oversize).ok());
    EXPECT_FALSE(channels["sync"]->send_text(std::string(kMaxMessageBytes + 1, 'z')).ok());
    // The channel still works after a refused message.
    ASSERT_TRUE(channels["sync"]->send_text("after").ok());
    EXPECT_TRUE(answerer.events.wait_for("text:sync:after"));
    EXPECT_EQ(answerer.events.count("bytes:sync:" + std::to_string(kMaxMessageBytes + 1)), 0u);
}

TEST_F(Connected, LocalCandidatesCarryTheOffersMidAndUsernameFragment) {
    connect(false);
    ASSERT_TRUE(events.wait_for("gathering done"));
    const std::string mid = first_match(offer, "a=mid:(\\S+)");
    const std::string ufrag = first_match(offer, "a=ice-ufrag:(\\S+)");
    ASSERT_FALSE(mid.empty());
    ASSERT_FALSE(ufrag.empty());
    std::lock_guard lock(candidates_mutex);
    ASSERT_FALSE(candidates.empty());
    for (const auto& candidate : candidates) {
        EXPECT_TRUE(candidate.candidate.starts_with("candidate:")) << candidate.candidate;
        EXPECT_EQ(candidate.sdp_mid, mid);
        EXPECT_EQ(candidate.sdp_mline_index, 0);
        EXPECT_EQ(candidate.username_fragment, ufrag);
    }
    EXPECT_EQ(events.count("bad candidate"), 0u);
}

TEST_F(Connected, VideoArrivesAndTheViewersFeedbackComesBack) {
    connect(true);
    // An empty access unit is refused either way, and the track goes on.
    EXPECT_FALSE(video_track->write(std::span<const std::uint8_t>(), 33ms).ok());
    EXPECT_FALSE(video_track->write(std::vector<std::uint8_t>(), 33ms).ok());
    write_frames();
    EXPECT_TRUE(eventually([&] { return answerer.decoded_frames > 5; })) << answerer.decoded_frames;
    // Every frame asks to be shown without delay.
    EXPECT_GT(answerer.no_delay_packets, 5);
    EXPECT_TRUE(rtcp.wait_for("rr:1"));

    answerer.request_key_frame(false);
    EXPECT_TRUE(rtcp.wait_for("pli"));
    answerer.request_key_frame(true);
    EXPECT_TRUE(rtcp.wait_for("fir"));
}

TEST_F(Connected, FramesBeyondWhatMayWaitAreDroppedAndSaidToBeWhileTheWaitingOnesStayDecodable) {
    // The waiting frames leave the moment the host has its keys; the viewer
    // must be able to decrypt them by then.
    answerer.answer_as_dtls_server();
    make_offerer(true);
    // Until the connection is up the video path holds whatever is written.
    const auto& frames = encoded_frames();
    std::size_t accepted = 0;
    std::size_t dropped = 0;
    for (std::size_t i = 0; i < 10; ++i) {
        const veltor::Status written = video_track->write(frames[i], 33ms);
        if (written.ok()) {
            EXPECT_EQ(dropped, 0u) << "frame " << i << " was taken after an earlier one was dropped";
            ++accepted;
        } else {
            EXPECT_EQ(written.error().code(), kFrameDropped) << written.error().full();
            ++dropped;
        }
        std::this_thread::sleep_for(10ms);
    }
    // Three wait, and one more may already be on its way into the stack.
    EXPECT_GE(accepted, 3u);
    EXPECT_LE(accepted, 4u);
    ASSERT_GT(dropped, 0u);

    negotiate();
    // The frames that waited arrive in order from the first key frame, and
    // after the drop the writer goes on with a key frame, as the session does.
    EXPECT_TRUE(eventually([&] { return answerer.decoded_frames >= static_cast<int>(accepted); }))
        << answerer.decoded_frames;
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_TRUE(video_track->write(frames[i], 33ms).ok());
        std::this_thread::sleep_for(33ms);
    }
    EXPECT_TRUE(eventually([&] { return answerer.decoded_frames >= static_cast<int>(accepted + 5); }))
        << answerer.decoded_frames;
    EXPECT_EQ(answerer.key_frames, 2);
}

// --- Liveness ----------------------------------------------------------------

TEST_F(Connected, ViewerSilentWhileVideoFlowsIsDisconnectedUntilItReportsAgain) {
    connect(true);
    write_frames();
    ASSERT_TRUE(rtcp.wait_for("rr:1"));
    answerer.mute_rtcp(true);
    EXPECT_FALSE(events.wait_for("state:disconnected", kRtcpSilenceLimit - 1s));
    EXPECT_TRUE(events.wait_for("state:disconnected", 3s));
    EXPECT_EQ(peer->state(), PeerState::Disconnected);
    answerer.mute_rtcp(false);
    EXPECT_TRUE(eventually([&] { return events.count("state:connected") == 2; }));
    EXPECT_EQ(peer->state(), PeerState::Connected);
}

struct Departure {
    const char* name;
    bool video;
    bool closes;  // closes its connection, rather than vanishing
    PeerState seen;
};

void PrintTo(const Departure& departure, std::ostream* out) { *out << departure.name; }

class ViewerLeaves : public Connected, public ::testing::WithParamInterface<Departure> {};

TEST_P(ViewerLeaves, AndTheConnectionSaysSo) {
    const Departure& departure = GetParam();
    connect(departure.video);
    if (departure.video) write_frames();
    ASSERT_TRUE(events.wait_for("open:input"));
    if (departure.closes) answerer.close_connection();
    else answerer.go_away();
    const std::string seen = "state:" + std::string(state_name(departure.seen));
    EXPECT_TRUE(events.wait_for(seen, kRtcpSilenceLimit + 2s)) << testing::PrintToString(events.all());
    EXPECT_EQ(peer->state(), departure.seen);
}

INSTANTIATE_TEST_SUITE_P(
    Departures, ViewerLeaves,
    ::testing::Values(Departure{"HeadlessViewerCloses", false, true, PeerState::Failed},
                      Departure{"WatchingViewerCloses", true, true, PeerState::Failed},
                      Departure{"WatchingViewerVanishes", true, false, PeerState::Disconnected}),
    [](const auto& test) { return std::string(test.param.name); });

// --- Lifetime ----------------------------------------------------------------

// Offers and then closes, or (close false) drops the connection unclosed.
void offer_and_end(bool video, bool close) {
    auto created = PeerConnection::create(loopback_options());
    ASSERT_TRUE(created.ok()) << created.error().full();
    const auto peer = *created;
    if (video) {
        ASSERT_TRUE(peer->add_video_track().ok());
    }
    ASSERT_TRUE(peer->create_data_channel("input").ok());
    ASSERT_TRUE(run(peer->create_offer()).ok());
    if (close) run(peer->close());
}

TEST(PeerConnectionLifetime, EndingFreesEveryThreadAndDescriptor) {
    // The first connection starts GStreamer's process-wide threads.
    offer_and_end(true, true);
    const std::size_t threads = entries_in("/proc/self/task");
    const std::size_t descriptors = entries_in("/proc/self/fd");
    for (int i = 0; i < 50; ++i) offer_and_end(i % 2 == 0, i % 5 != 0);
    for (int i = 0; i < 5; ++i) {
        Pair pair;
        pair.connect(i % 2 == 0);
        ASSERT_TRUE(pair.events.wait_for("open:input"));
    }
    // Idle streaming threads go back to GLib's pool and leave it on their own.
    EXPECT_TRUE(eventually([&] { return entries_in("/proc/self/task") <= threads; }))
        << entries_in("/proc/self/task") << " threads, " << threads << " before";
    EXPECT_TRUE(eventually([&] { return entries_in("/proc/self/fd") <= descriptors; }))
        << entries_in("/proc/self/fd") << " descriptors, " << descriptors << " before";
}

TEST_F(Connected, CloseLetsGoOfHandlersAndRefusesLaterWork) {
    connect(true);
    ASSERT_TRUE(events.wait_for("open:input"));
    ASSERT_TRUE(events.wait_for("open:sync"));
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> held = token;
    channels["input"]->on_message([token](DataMessage) {});
    video_track->on_rtcp([token](std::vector<RtcpPacket>) {});
    token.reset();
    ASSERT_FALSE(held.expired());

    run(peer->close());
    EXPECT_TRUE(held.expired());
    EXPECT_EQ(events.count("close:input"), 1u);
    EXPECT_EQ(events.count("close:sync"), 1u);
    EXPECT_EQ(peer->state(), PeerState::Closed);
    EXPECT_EQ(events.count("state:closed"), 0u);
    EXPECT_FALSE(channels["input"]->is_open());
    EXPECT_FALSE(channels["input"]->send_text("late").ok());
    EXPECT_FALSE(video_track->write(encoded_frames()[0], 33ms).ok());
    EXPECT_FALSE(video_track->write(std::vector<std::uint8_t>(encoded_frames()[0]), 33ms).ok());
    EXPECT_FALSE(peer->add_remote_candidate(candidates.front()).ok());
    EXPECT_FALSE(run(peer->set_remote_answer(offer)).ok());
    run(peer->close());
}

// --- Remote descriptions and candidates ------------------------------------------

struct RemoteCandidateCase {
    const char* name;
    CandidateInit candidate;
    bool accepted;
};

void PrintTo(const RemoteCandidateCase& test, std::ostream* out) { *out << test.name; }

constexpr const char* kHostCandidate = "candidate:1 1 UDP 2122252543 127.0.0.1 50000 typ host";

class RemoteCandidates : public ::testing::TestWithParam<RemoteCandidateCase> {};

TEST_P(RemoteCandidates, AreCheckedAgainstTheLocalDescription) {
    auto created = PeerConnection::create(loopback_options());
    ASSERT_TRUE(created.ok()) << created.error().full();
    const auto peer = *created;
    ASSERT_TRUE(peer->create_data_channel("input").ok());
    const CandidateInit& candidate = GetParam().candidate;
    EXPECT_FALSE(peer->add_remote_candidate(candidate).ok());
    const auto offer = run(peer->create_offer());
    ASSERT_TRUE(offer.ok()) << offer.error().full();
    ASSERT_NE(offer->find("a=mid:application0"), std::string::npos) << *offer;
    EXPECT_EQ(peer->add_remote_candidate(candidate).ok(), GetParam().accepted);
    run(peer->close());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteCandidates,
    ::testing::Values(
        RemoteCandidateCase{"ByIndex", {kHostCandidate, std::nullopt, 0, std::nullopt}, true},
        RemoteCandidateCase{"ByMid", {kHostCandidate, "application0", std::nullopt, "frag"}, true},
        RemoteCandidateCase{"WithAttributePrefix", {std::string("a=") + kHostCandidate, std::nullopt, 0, std::nullopt},
                            true},
        RemoteCandidateCase{"EndOfCandidates", {"", "application0", 0, std::nullopt}, true},
        RemoteCandidateCase{"IndexPastTheSections", {kHostCandidate, std::nullopt, 1, std::nullopt}, false},
        RemoteCandidateCase{"UnknownMid", {kHostCandidate, "video0", std::nullopt, std::nullopt}, false},
        RemoteCandidateCase{"NeitherMidNorIndex", {kHostCandidate, std::nullopt, std::nullopt, std::nullopt}, false},
        RemoteCandidateCase{"NotACandidateLine", {"typ host", std::nullopt, 0, std::nullopt}, false}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(RemoteAnswer, ThatIsNoAnswerIsRefused) {
    auto created = PeerConnection::create(loopback_options());
    ASSERT_TRUE(created.ok()) << created.error().full();
    const auto peer = *created;
    ASSERT_TRUE(peer->create_data_channel("input").ok());
    const auto offer = run(peer->create_offer());
    ASSERT_TRUE(offer.ok());
    for (const auto& answer : {std::string("not sdp"), std::string("v=0\r\n"), *offer}) {
        EXPECT_FALSE(run(peer->set_remote_answer(answer)).ok()) << answer;
    }
    run(peer->close());
}

// --- ICE servers --------------------------------------------------------------

TEST(IceServers, ThatDoNotParseFailTheConnection) {
    EXPECT_FALSE(PeerConnection::create(PeerOptions{{{{"stun:"}, "", ""}}, IcePolicy::All, false}).ok());
}

TEST(IcePolicy, RelayOnlyWithoutTurnServerGathersNothing) {
    for (const auto policy : {IcePolicy::All, IcePolicy::Relay}) {
        const bool relay = policy == IcePolicy::Relay;
        SCOPED_TRACE(relay ? "relay" : "all");
        auto created = PeerConnection::create(PeerOptions{{}, policy, true});
        ASSERT_TRUE(created.ok()) << created.error().full();
        const auto peer = *created;
        ASSERT_TRUE(peer->create_data_channel("input").ok());
        Events events;
        peer->on_local_candidate([&](std::optional<CandidateInit> candidate) {
            events.add(candidate ? "candidate" : "gathering done");
        });
        ASSERT_TRUE(run(peer->create_offer()).ok());
        EXPECT_TRUE(events.wait_for("gathering done"));
        EXPECT_EQ(events.count("candidate") == 0, relay) << testing::PrintToString(events.all());
        run(peer->close());
    }
}

}  // namespace
}  // namespace veltor_agent::platform::webrtc
