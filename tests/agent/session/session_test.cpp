// Sessions started as the host task starts them, on an io_context thread of
// their own, with a real answering webrtcbin as the viewer over loopback. No
// traffic leaves the machine: the ICE endpoint and the STUN server are local
// ports where nothing listens.
#include "veltor_agent/session/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/platform/webrtc_answerer.hpp"
#include "log_capture.hpp"
#include "platform/webrtc.hpp"
#include "test_support.hpp"
#include "thread_probe.hpp"
#include "veltor_agent/access/activity.hpp"
#include "veltor_agent/session/channels.hpp"
#include "x_input_window.hpp"
#include "xvfb.hpp"

namespace veltor_agent::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::webrtc::CandidateInit;
using veltor_test::Answerer;
using veltor_test::eventually;
using veltor_test::first_match;
using veltor_test::occurrences;
using veltor_test::ScopedEnv;
using veltor_test::threads_named;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kSessionNo = 7;
constexpr const char* kEncodeThread = "veltor-encode";
constexpr const char* kTestPatternThread = "veltor-testpattern";

// The host task's side: an io_context running on a thread of its own.
class HostLoop {
public:
    HostLoop() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~HostLoop() {
        work_.reset();
        io_.stop();
        thread_.join();
    }

    template <typename T>
    T run(asio::awaitable<T> operation) {
        return asio::co_spawn(io_, std::move(operation), asio::use_future).get();
    }

    // Returns once everything posted to the loop before has run.
    void flush() {
        run([]() -> asio::awaitable<void> { co_return; }());
    }

    asio::io_context& io() { return io_; }

    // While on, the loop's thread keeps stalling for a few milliseconds at a
    // time, as a busy host task does: whatever a session hands to it waits.
    void stall(bool on) {
        if (stalling_.exchange(on) || !on) return;
        asio::post(io_, [this] { keep_stalling(); });
    }

private:
    void keep_stalling() {
        if (!stalling_) return;
        std::this_thread::sleep_for(20ms);
        asio::post(io_, [this] { keep_stalling(); });
    }

    std::atomic<bool> stalling_{false};
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

// What the session queued for the host, in order, with the time each arrived.
class Received {
public:
    void add(Outgoing item) {
        {
            std::lock_guard lock(mutex_);
            items_.emplace_back(Clock::now(), std::move(item));
        }
        changed_.notify_all();
    }
    bool wait_for(Outgoing::Kind kind, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return count_locked(kind) > 0; });
    }
    std::size_t count(Outgoing::Kind kind) {
        std::lock_guard lock(mutex_);
        return count_locked(kind);
    }
    std::vector<Outgoing> all() {
        std::lock_guard lock(mutex_);
        std::vector<Outgoing> out;
        for (const auto& entry : items_) out.push_back(entry.second);
        return out;
    }
    // The first item of that kind, waiting up to `limit` for it.
    std::optional<Outgoing> first(Outgoing::Kind kind, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return count_locked(kind) > 0; });
        for (const auto& entry : items_) {
            if (entry.second.kind == kind) return entry.second;
        }
        return std::nullopt;
    }
    Clock::time_point when_first(Outgoing::Kind kind) {
        std::lock_guard lock(mutex_);
        for (const auto& [at, item] : items_) {
            if (item.kind == kind) return at;
        }
        return Clock::time_point::max();
    }

private:
    std::size_t count_locked(Outgoing::Kind kind) const {
        return static_cast<std::size_t>(
            std::count_if(items_.begin(), items_.end(), [&](const auto& entry) { return entry.second.kind == kind; }));
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<Clock::time_point, Outgoing>> items_;
};

std::string candidate_text(const CandidateInit& candidate) {
    nlohmann::json record = {{"candidate", candidate.candidate}};
    if (candidate.sdp_mid) record["sdpMid"] = *candidate.sdp_mid;
    if (candidate.sdp_mline_index) record["sdpMLineIndex"] = *candidate.sdp_mline_index;
    return record.dump();
}

CandidateInit candidate_from(const std::string& text) {
    const auto record = nlohmann::json::parse(text);
    CandidateInit candidate{record.at("candidate").get<std::string>(), std::nullopt, std::nullopt, std::nullopt};
    if (record.at("sdpMLineIndex").is_number()) candidate.sdp_mline_index = record.at("sdpMLineIndex").get<std::uint16_t>();
    return candidate;
}

agents::Role person(agents::Scopes scopes) { return agents::Role{"", std::nullopt, scopes, {}, false, false}; }
agents::Role agent(agents::Scopes scopes, bool headless = false) {
    return agents::Role{"claude", "cred-1", scopes, {}, false, headless};
}

pipeline::PipelineConfig test_pattern() {
    pipeline::PipelineConfig cfg;
    cfg.test_pattern = true;
    return cfg;
}

// One session as the host task drives it, with its viewer. The session's
// candidates go to the viewer unless it is not to hear of them; the viewer's
// are kept in viewer_candidates() and passed to Session::on_ice unless held.
class Drive {
public:
    struct Options {
        bool viewer_hears_candidates = true;
        bool pass_viewer_candidates = true;
        ChannelHandlers channels = standard_channels();
    };

    explicit Drive(HostLoop& loop) : Drive(loop, Options{}) {}
    Drive(HostLoop& loop, Options options) : loop_(loop), options_(options) {
        receiver_.set_waker([this] { asio::post(loop_.io(), [this] { take_outgoing(); }); });
    }

    ~Drive() {
        viewer.go_away();
        receiver_.set_waker({});
        loop_.flush();
        close();
    }
    Drive(const Drive&) = delete;
    Drive& operator=(const Drive&) = delete;

    veltor::Status start(const agents::Role& role, const pipeline::PipelineConfig& cfg = test_pattern()) {
        return loop_.run(start_on_loop(role, cfg));
    }

    Session& session() { return *session_; }

    std::string offer() {
        const auto item = received.first(Outgoing::Kind::Offer);
        return item ? item->text : std::string();
    }

    veltor::Status answer() { return on_answer(viewer.answer(offer())); }
    veltor::Status on_answer(std::string sdp) { return loop_.run(session_->on_answer(std::move(sdp))); }
    veltor::Status on_ice(std::string text) { return loop_.run(session_->on_ice(std::move(text))); }

    std::vector<CandidateInit> viewer_candidates() {
        std::lock_guard lock(mutex_);
        return viewer_candidates_;
    }

    void close() { loop_.run(finish()); }

    // Lets go of the session without closing it, as an aborted host task does.
    void drop() {
        loop_.run([this]() -> asio::awaitable<void> {
            session_.reset();
            co_return;
        }());
    }

private:
    asio::awaitable<veltor::Status> start_on_loop(agents::Role role, pipeline::PipelineConfig cfg) {
        auto starting =
            Session::start(std::move(role), queue_.first, kSessionNo, cfg, options_.channels,
                           {loop_.io().get_executor(), blocking_});
        auto started = co_await std::move(starting);
        if (!started) co_return started.error();
        session_ = std::move(*started);
        co_return veltor::Status();
    }

    asio::awaitable<void> finish() {
        if (!session_) co_return;
        auto closing = session_->close();
        co_await std::move(closing);
        session_.reset();
    }

    void take_outgoing() {
        while (auto item = receiver_.try_receive()) {
            if (item->kind == Outgoing::Kind::Ice && options_.viewer_hears_candidates) {
                viewer.add_candidate(candidate_from(item->text));
            }
            received.add(std::move(*item));
        }
    }

    void from_viewer(const CandidateInit& candidate) {
        {
            std::lock_guard lock(mutex_);
            viewer_candidates_.push_back(candidate);
        }
        if (!options_.pass_viewer_candidates) return;
        asio::post(loop_.io(), [this, text = candidate_text(candidate)] {
            if (session_) asio::co_spawn(loop_.io(), session_->on_ice(text), [](std::exception_ptr, veltor::Status) {});
        });
    }

    HostLoop& loop_;
    const std::shared_ptr<veltor_agent::BlockingPool> blocking_ = std::make_shared<veltor_agent::BlockingPool>();
    const Options options_;
    std::pair<OutgoingSender, OutgoingReceiver> queue_ = outgoing_queue();
    OutgoingReceiver& receiver_ = queue_.second;
    std::unique_ptr<Session> session_;  // touched on the loop's thread only
    std::mutex mutex_;
    std::vector<CandidateInit> viewer_candidates_;

public:
    Received received;
    Answerer viewer{[this](CandidateInit candidate) { from_viewer(candidate); }};
};

// A log line of the session's connection-state handler.
std::string state_line(std::string_view state) {
    return "info veltor_agent::session: peer connection: " + std::string(state);
}

class SessionTest : public ::testing::Test {
protected:
    ~SessionTest() override {
        if (HasFailure()) std::cout << "The log:\n" << log.text();
        set_disconnected_grace(std::nullopt);
        set_connect_limit(std::nullopt);
    }

    // Waits up to `limit` for the log to hold `line` at least `times` times.
    bool logged(const std::string& line, std::size_t times = 1, std::chrono::milliseconds limit = 5s) {
        return eventually([&] { return log.count(line) >= times; }, limit);
    }

    veltor_test::LogCapture log;
    ScopedEnv server_{"VELTORA_SERVER", "ws://127.0.0.1:9/ws"};
    ScopedEnv stun_{"VELTORA_STUN", "stun:127.0.0.1:9"};
    ScopedEnv turn_{"VELTORA_TURN_URL", std::nullopt};
    ScopedEnv policy_{"VELTORA_ICE_POLICY", std::nullopt};
    ScopedEnv loopback_{"VELTORA_ICE_LOOPBACK", "1"};
    ScopedEnv display_{"DISPLAY", std::nullopt};
    // The viewer decodes with OpenH264, which conceals errors in every key
    // frame that the x264-backed encoder cuts into slices, once the payloader
    // has put parameter sets between those slices.
    ScopedEnv encoder_{"VELTORA_ENCODER", "software"};
    veltor_test::StateDirFixture state_;
    HostLoop loop;
};

// --- Start ---------------------------------------------------------------------

TEST_F(SessionTest, OfferComesOnceAndFirstThenCandidatesAsOrderedRecords) {
    Drive drive(loop);
    // Candidates are gathered while the start waits to resume on the loop.
    loop.stall(true);
    ASSERT_TRUE(drive.start(person({true, true, false, false})).ok());
    loop.stall(false);
    const std::string offer = drive.offer();
    ASSERT_TRUE(drive.answer().ok());
    ASSERT_TRUE(drive.viewer.events.wait_for("channel:input"));

    const std::string mid = first_match(offer, "a=mid:(\\S+)");
    const std::string ufrag = first_match(offer, "a=ice-ufrag:(\\S+)");
    ASSERT_FALSE(mid.empty()) << offer;
    const auto items = drive.received.all();
    ASSERT_GE(items.size(), 2u);
    EXPECT_EQ(items.front().kind, Outgoing::Kind::Offer);
    EXPECT_EQ(drive.received.count(Outgoing::Kind::Offer), 1u);
    for (std::size_t i = 1; i < items.size(); ++i) {
        const Outgoing& item = items[i];
        EXPECT_EQ(item.session_no, kSessionNo);
        ASSERT_EQ(item.kind, Outgoing::Kind::Ice) << item.text;
        const auto record = nlohmann::ordered_json::parse(item.text);
        std::vector<std::string> keys;
        for (const auto& [key, value] : record.items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"candidate", "sdpMid", "sdpMLineIndex", "usernameFragment"}));
        EXPECT_EQ(item.text, record.dump()) << "compact JSON";
        EXPECT_TRUE(record["candidate"].get<std::string>().starts_with("candidate:")) << item.text;
        EXPECT_EQ(record["sdpMid"], mid);
        EXPECT_EQ(record["sdpMLineIndex"], 0);
        EXPECT_EQ(record["usernameFragment"], ufrag);
    }
    EXPECT_EQ(items.front().session_no, kSessionNo);
}

TEST_F(SessionTest, ChannelsAndVideoFollowTheRole) {
    struct Case {
        const char* name;
        agents::Role role;
        bool video;
        bool ctl;
    };
    const Case cases[] = {
        {"person watching", person({true, true, false, false}), true, false},
        {"person without the view scope", person({false, true, true, false}), false, false},
        {"agent", agent({true, true, true, true}), true, true},
        {"headless agent", agent({true, true, true, true}, true), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Drive drive(loop);
        ASSERT_TRUE(drive.start(c.role).ok());
        const std::string offer = drive.offer();
        EXPECT_EQ(occurrences(offer, "m=video "), c.video ? 1u : 0u) << offer;
        ASSERT_TRUE(drive.answer().ok());
        for (const std::string label : {"input", "sync"}) {
            EXPECT_TRUE(drive.viewer.events.wait_for("channel:" + label)) << label;
        }
        if (c.ctl) {
            EXPECT_TRUE(drive.viewer.events.wait_for("channel:ctl"));
        }
        if (c.video) {
            EXPECT_TRUE(eventually([&] { return drive.viewer.decoded_frames > 5; })) << drive.viewer.decoded_frames;
        } else {
            EXPECT_EQ(threads_named(kEncodeThread), 0);
            EXPECT_EQ(threads_named(kTestPatternThread), 0);
        }
        EXPECT_EQ(drive.viewer.events.count("channel:ctl"), c.ctl ? 1u : 0u);
        // Nothing listens on "sync" yet; what arrives there is dropped.
        drive.viewer.send_text("sync", "ignored");
        drive.close();
        EXPECT_EQ(threads_named(kEncodeThread), 0);
        // The closed connection let go of the input channel's handler.
        EXPECT_TRUE(eventually([] { return threads_named("veltor-input") == 0; }));
        EXPECT_EQ(drive.received.count(Outgoing::Kind::Error), 0u);
    }
}

// A channel handler that writes down what it is given and when its
// attachment is destroyed, and echoes on the session's strand what the viewer
// sends.
class RecordingChannel final : public ChannelHandler {
public:
    struct Attached {
        std::string label;
        agents::Role role;
        std::uint64_t session_no = 0;
        std::uint32_t fps = 0;
    };
    struct Log {
        std::mutex mutex;
        std::vector<Attached> attached;
        std::vector<std::string> released;  // labels, as the attachments were destroyed
    };

    RecordingChannel(std::string label, bool agents_only, std::shared_ptr<Log> log)
        : label_(std::move(label)), agents_only_(agents_only), log_(std::move(log)) {}

    std::string_view label() const override { return label_; }
    bool wanted(const agents::Role& role) const override { return !agents_only_ || role.cred.has_value(); }

    std::unique_ptr<ChannelAttachment> attach(ChannelContext context) const override {
        {
            std::lock_guard lock(log_->mutex);
            log_->attached.push_back({context.channel->label(), context.role, context.session_no, context.config.fps});
        }
        // The peer connection lets go of its handlers, and with them of the
        // channel, when it closes.
        auto channel = context.channel;
        channel->on_message([channel, strand = context.strand, outgoing = context.outgoing,
                             no = context.session_no](platform::webrtc::DataMessage m) {
            const std::string text(m.bytes.begin(), m.bytes.end());
            asio::post(strand, [channel, text, outgoing, no] {
                (void)channel->send_text("echo " + text);
                outgoing.send(Outgoing::error(no, "heard " + text));
            });
        });
        return std::make_unique<Attachment>(label_, log_);
    }

private:
    class Attachment final : public ChannelAttachment {
    public:
        Attachment(std::string label, std::shared_ptr<Log> log) : label_(std::move(label)), log_(std::move(log)) {}
        ~Attachment() override {
            std::lock_guard lock(log_->mutex);
            log_->released.push_back(label_);
        }

    private:
        std::string label_;
        std::shared_ptr<Log> log_;
    };

    std::string label_;
    bool agents_only_;
    std::shared_ptr<Log> log_;
};

TEST_F(SessionTest, RegisteredChannelsAreCreatedForTheirRolesAttachedInOrderAndReleasedOnce) {
    struct Case {
        const char* name;
        agents::Role role;
        std::vector<std::string> labels;  // created and attached, in order
    };
    const Case cases[] = {
        {"person", person({false, true, true, false}), {"first"}},
        {"agent", agent({false, true, true, true}, true), {"first", "second"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto seen_log = std::make_shared<RecordingChannel::Log>();
        Drive::Options options;
        options.channels = {std::make_shared<RecordingChannel>("first", false, seen_log),
                            std::make_shared<RecordingChannel>("second", true, seen_log)};
        Drive drive(loop, options);
        pipeline::PipelineConfig cfg = test_pattern();
        cfg.fps = 12;
        ASSERT_TRUE(drive.start(c.role, cfg).ok());
        ASSERT_TRUE(drive.answer().ok());
        for (const auto& label : c.labels) {
            ASSERT_TRUE(drive.viewer.events.wait_for("channel:" + label)) << label;
            drive.viewer.send_text(label, "hi");
            EXPECT_TRUE(drive.viewer.events.wait_for("text:" + label + ":echo hi")) << "the live channel, on the strand";
        }
        EXPECT_TRUE(eventually([&] { return drive.received.count(Outgoing::Kind::Error) == c.labels.size(); }))
            << "the context's sender reaches the host";
        EXPECT_EQ(drive.viewer.events.count("channel:second"), c.labels.size() == 2 ? 1u : 0u);
        EXPECT_EQ(drive.viewer.events.count("channel:input"), 0u) << "only the registered channels";
        {
            std::lock_guard lock(seen_log->mutex);
            ASSERT_EQ(seen_log->attached.size(), c.labels.size());
            for (std::size_t i = 0; i < c.labels.size(); ++i) {
                const auto& seen = seen_log->attached[i];
                EXPECT_EQ(seen.label, c.labels[i]);
                EXPECT_EQ(seen.role, c.role);
                EXPECT_EQ(seen.session_no, kSessionNo);
                EXPECT_EQ(seen.fps, 12u);
            }
            EXPECT_TRUE(seen_log->released.empty()) << "the session keeps its attachments until it is released";
        }

        drive.session().release();
        {
            std::lock_guard lock(seen_log->mutex);
            EXPECT_EQ(seen_log->released, c.labels) << "the release destroys the attachments, in attach order";
        }
        drive.session().release();
        drive.close();
        std::lock_guard lock(seen_log->mutex);
        EXPECT_EQ(seen_log->released, c.labels) << "each attachment is destroyed once";
    }
}

TEST_F(SessionTest, StartFailsWithTheStacksOwnErrorAndQueuesNothing) {
    ScopedEnv stun("VELTORA_STUN", "stun:");
    Drive drive(loop);
    const auto started = drive.start(person({true, true, false, false}));
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().full(), "invalid ICE server URL \"stun:\": bad host");
    loop.flush();
    EXPECT_TRUE(drive.received.all().empty());
}

// --- Remote descriptions and candidates -------------------------------------------

TEST_F(SessionTest, OnIceTakesCandidateRecordsOnly) {
    const std::string line = "candidate:1 1 UDP 2122252543 127.0.0.1 50000 typ host";
    struct Case {
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {R"({"candidate":")" + line + R"(","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"ab"})", true},
        {R"({"candidate":")" + line + R"(","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":null})", true},
        {R"({"candidate":")" + line + R"(","sdpMLineIndex":65535,"extra":[1]})", true},
        {R"({"candidate":5,"sdpMid":7,"candidate":")" + line + R"(","sdpMid":"0"})", true},
        {R"({"candidate":""})", true},
        {R"({"sdpMid":"0","sdpMLineIndex":0})", false},
        {R"({"candidate":null})", false},
        {R"({"candidate":5})", false},
        {R"({"candidate":")" + line + R"(","sdpMid":0})", false},
        {R"({"candidate":")" + line + R"(","sdpMLineIndex":-1})", false},
        {R"({"candidate":")" + line + R"(","sdpMLineIndex":65536})", false},
        {R"({"candidate":")" + line + R"(","sdpMLineIndex":"0"})", false},
        {R"({"candidate":")" + line + R"(","sdpMLineIndex":0.5})", false},
        {R"({"candidate":")" + line + R"(","usernameFragment":true})", false},
        {R"(["candidate"])", false},
        {line, false},
        {"", false},
    };
    Drive drive(loop);
    ASSERT_TRUE(drive.start(agent({false, false, false, false}, true)).ok());
    for (const auto& c : cases) {
        EXPECT_EQ(drive.on_ice(c.text).ok(), c.accepted) << c.text;
    }
}

TEST_F(SessionTest, CandidatesBeforeTheAnswerApplyInOrderUntilTheFirstFailure) {
    Drive drive(loop, {.pass_viewer_candidates = false});
    ASSERT_TRUE(drive.start(person({false, true, false, false})).ok());
    const std::string answer = drive.viewer.answer(drive.offer());
    ASSERT_TRUE(eventually([&] { return !drive.viewer_candidates().empty(); }));
    const std::string good = candidate_text(drive.viewer_candidates().front());
    const std::string line = drive.viewer_candidates().front().candidate;
    const std::string no_such_index = R"({"candidate":")" + line + R"(","sdpMLineIndex":4})";
    const std::string no_such_mid = R"({"candidate":")" + line + R"(","sdpMid":"nope"})";
    for (const auto& text : {good, no_such_index, good, no_such_mid, good}) {
        ASSERT_TRUE(drive.on_ice(text).ok()) << text;
    }

    const auto applied = drive.on_answer(answer);
    ASSERT_FALSE(applied.ok());
    EXPECT_EQ(applied.error().message(), "the candidate's sdpMLineIndex names no media section");
    // The remote description is set: candidates now apply at once.
    const auto late = drive.on_ice(no_such_mid);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().message(), "the candidate's sdpMid names no media section");
    EXPECT_TRUE(drive.on_ice(good).ok());
}

// The viewer never hears of the session's candidates here, so only its own,
// held by the session until the answer, can connect the two.
TEST_F(SessionTest, ConnectsThroughCandidatesThatArrivedBeforeTheAnswer) {
    Drive drive(loop, {.viewer_hears_candidates = false, .pass_viewer_candidates = false});
    ASSERT_TRUE(drive.start(person({false, true, false, false})).ok());
    const std::string answer = drive.viewer.answer(drive.offer());
    ASSERT_TRUE(eventually([&] { return !drive.viewer_candidates().empty(); }));
    for (const auto& candidate : drive.viewer_candidates()) {
        ASSERT_TRUE(drive.on_ice(candidate_text(candidate)).ok());
    }
    ASSERT_TRUE(drive.on_answer(answer).ok());
    EXPECT_TRUE(logged(state_line("connected")));
    EXPECT_TRUE(drive.viewer.events.wait_for("channel:input"));
}

// --- The end of a connection --------------------------------------------------------

TEST_F(SessionTest, AViewerThatClosesEndsTheSessionAtOnce) {
    Drive drive(loop);
    ASSERT_TRUE(drive.start(person({false, true, false, false})).ok());
    ASSERT_TRUE(drive.answer().ok());
    ASSERT_TRUE(drive.viewer.events.wait_for("channel:input"));
    ASSERT_TRUE(logged(state_line("connected")));
    EXPECT_EQ(drive.received.count(Outgoing::Kind::Ended), 0u);

    drive.viewer.close_connection();
    ASSERT_TRUE(drive.received.wait_for(Outgoing::Kind::Ended));
    EXPECT_EQ(log.count(state_line("failed")), 1u);
    for (const auto& item : drive.received.all()) EXPECT_EQ(item.session_no, kSessionNo);
}

// The viewer falls silent (no RTCP while video flows), which the stack reports
// as disconnected; the session waits out the grace before it asks to end.
TEST_F(SessionTest, ADisconnectionEndsTheSessionOnlyWhenItOutlastsTheGrace) {
    constexpr auto kGrace = 1500ms;
    set_disconnected_grace(kGrace);
    Drive drive(loop);
    ASSERT_TRUE(drive.start(person({true, true, false, false})).ok());
    ASSERT_TRUE(drive.answer().ok());
    ASSERT_TRUE(eventually([&] { return drive.viewer.decoded_frames > 5; }));

    drive.viewer.mute_rtcp(true);
    ASSERT_TRUE(logged(state_line("disconnected"), 1, 6s));
    drive.viewer.mute_rtcp(false);
    ASSERT_TRUE(logged(state_line("connected"), 2));
    EXPECT_FALSE(drive.received.wait_for(Outgoing::Kind::Ended, kGrace + 1s)) << "back within the grace";

    drive.viewer.mute_rtcp(true);
    ASSERT_TRUE(logged(state_line("disconnected"), 2, 6s));
    const auto disconnected = Clock::now();
    ASSERT_TRUE(drive.received.wait_for(Outgoing::Kind::Ended, kGrace + 2s));
    EXPECT_GE(drive.received.when_first(Outgoing::Kind::Ended) - disconnected, kGrace - 50ms);
    EXPECT_EQ(drive.received.count(Outgoing::Kind::Ended), 1u);
}

// A viewer that takes the offer and vanishes never starts ICE, so no state
// change would end its session: only the limit after the offer does.
TEST_F(SessionTest, ASessionNotConnectedWithinTheLimitAfterItsOfferAsksToEnd) {
    constexpr auto kLimit = 3s;
    set_connect_limit(kLimit);
    for (const bool viewer_answers : {false, true}) {
        SCOPED_TRACE(viewer_answers ? "answered and connected" : "offer taken, never answered");
        Drive drive(loop);
        const auto started = Clock::now();
        ASSERT_TRUE(drive.start(person({true, true, false, false})).ok());
        ASSERT_FALSE(drive.offer().empty());
        if (viewer_answers) {
            ASSERT_TRUE(drive.answer().ok());
            ASSERT_TRUE(logged(state_line("connected")));
        }
        EXPECT_EQ(drive.received.wait_for(Outgoing::Kind::Ended, kLimit + 2s), !viewer_answers);
        if (!viewer_answers) {
            EXPECT_GE(drive.received.when_first(Outgoing::Kind::Ended) - started, kLimit);
            EXPECT_EQ(drive.received.first(Outgoing::Kind::Ended), Outgoing::ended(kSessionNo));
        }
    }
}

// Notes, in a flag of the test's, when the runtime it is registered with
// begins to shut down.
class ShutdownProbe final : public asio::execution_context::service {
public:
    using key_type = ShutdownProbe;
    static inline asio::execution_context::id id;
    explicit ShutdownProbe(asio::execution_context& context) : service(context) {}
    std::shared_ptr<std::atomic<bool>> shut = std::make_shared<std::atomic<bool>>(false);

private:
    void shutdown() override { shut->store(true); }
};

// A channel whose close handler holds a strand of the session's runtime, as
// the real channels' handlers do, and takes its time when the peer
// connection lets go of it. Whether the runtime had begun to shut down when
// the handler was destroyed is handed to `verdict`.
class LingeringChannel final : public ChannelHandler {
public:
    struct Seen {
        std::promise<void> opened;
        std::promise<bool> let_go_after_shutdown;
    };
    LingeringChannel(std::shared_ptr<std::atomic<bool>> shut, std::shared_ptr<Seen> seen)
        : shut_(std::move(shut)), seen_(std::move(seen)) {}

    std::string_view label() const override { return "linger"; }
    bool wanted(const agents::Role&) const override { return true; }

    std::unique_ptr<ChannelAttachment> attach(ChannelContext context) const override {
        struct Holder {
            Holder(asio::strand<asio::any_io_executor> s, std::shared_ptr<std::atomic<bool>> f, std::shared_ptr<Seen> w)
                : strand(std::move(s)), shut(std::move(f)), seen(std::move(w)) {}
            ~Holder() { seen->let_go_after_shutdown.set_value(shut->load()); }
            asio::strand<asio::any_io_executor> strand;
            std::shared_ptr<std::atomic<bool>> shut;
            std::shared_ptr<Seen> seen;
        };
        auto holder = std::make_shared<Holder>(asio::make_strand(context.strand), shut_, seen_);
        context.channel->on_open([seen = seen_] { seen->opened.set_value(); });
        context.channel->on_close([holder] { std::this_thread::sleep_for(300ms); });
        return nullptr;
    }

private:
    std::shared_ptr<std::atomic<bool>> shut_;
    std::shared_ptr<Seen> seen_;
};

// A host task that is aborted drops its session without closing it, and the
// runtime may go right after. The teardown that follows lets go of handlers
// holding the runtime's strands: it must be over before the runtime shuts
// down, never run on into a runtime that is gone.
TEST_F(SessionTest, ADroppedSessionIsTornDownBeforeItsRuntimeShutsDown) {
    auto seen = std::make_shared<LingeringChannel::Seen>();
    auto let_go = seen->let_go_after_shutdown.get_future();
    {
        auto runtime = std::make_unique<HostLoop>();
        const auto shut = asio::use_service<ShutdownProbe>(runtime->io()).shut;
        ChannelHandlers channels = standard_channels();
        channels.push_back(std::make_shared<LingeringChannel>(shut, seen));
        {
            Drive drive(*runtime, {.channels = channels});
            ASSERT_TRUE(drive.start(person({false, true, false, false})).ok());
            ASSERT_TRUE(drive.answer().ok());
            ASSERT_EQ(seen->opened.get_future().wait_for(5s), std::future_status::ready);
            drive.drop();
        }
        runtime.reset();
    }
    ASSERT_EQ(let_go.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(let_go.get()) << "the handlers outlived the runtime's shutdown";
}

// --- Video --------------------------------------------------------------------------

TEST_F(SessionTest, ACaptureThatCannotStartIsReportedToTheHost) {
    Drive drive(loop);
    pipeline::PipelineConfig cfg;  // the screen, and there is no display
    ASSERT_TRUE(drive.start(person({true, true, false, false}), cfg).ok());
    EXPECT_EQ(drive.received.first(Outgoing::Kind::Error),
              Outgoing::error(kSessionNo, "screen capture not supported on this platform"));
    EXPECT_EQ(log.count("error veltor_agent::session: capture failed to start: "
                        "screen capture not supported on this platform"),
              1u);
}

TEST_F(SessionTest, ALostDisplayIsReportedToTheHost) {
    veltor_test::Xvfb server({"1280x720x24"});
    ScopedEnv display("DISPLAY", server.display());
    Drive drive(loop);
    pipeline::PipelineConfig cfg;
    cfg.resolution = pipeline::Resolution::P720;
    ASSERT_TRUE(drive.start(person({true, false, false, false}), cfg).ok());
    ASSERT_TRUE(eventually([] { return threads_named(kEncodeThread) == 1; }));

    server.kill();
    EXPECT_EQ(drive.received.first(Outgoing::Kind::Error, 8s), Outgoing::error(kSessionNo, "screen capture ended"));
}

// Capture and the encoder take longer to get going than the signalling, so
// they start with the session: while the ICE endpoint has not answered yet,
// and no offer can have gone, the encoder already runs.
TEST_F(SessionTest, ThePipelineStartsBeforeTheSignalling) {
    asio::io_context io;
    asio::ip::tcp::acceptor endpoint(io, {asio::ip::address_v4::loopback(), 0});
    ScopedEnv server("VELTORA_SERVER", "ws://127.0.0.1:" + std::to_string(endpoint.local_endpoint().port()) + "/ws");
    Drive drive(loop);
    auto starting = std::async(std::launch::async, [&] { return drive.start(person({true, true, false, false})); });
    asio::ip::tcp::socket fetch(io);
    endpoint.accept(fetch);  // held unanswered
    EXPECT_TRUE(eventually([] { return threads_named(kEncodeThread) == 1; }));
    EXPECT_EQ(drive.received.count(Outgoing::Kind::Offer), 0u);
    fetch.close();  // the local configuration serves instead
    ASSERT_TRUE(starting.get().ok());
    EXPECT_TRUE(drive.received.wait_for(Outgoing::Kind::Offer));
}

TEST_F(SessionTest, ReleaseStopsThePipelineWhetherItHasStartedOrNot) {
    for (const bool started_first : {false, true}) {
        SCOPED_TRACE(started_first ? "after the pipeline started" : "right after the start");
        Drive drive(loop);
        ASSERT_TRUE(drive.start(person({true, true, false, false})).ok());
        if (started_first) {
            ASSERT_TRUE(eventually([] { return threads_named(kEncodeThread) == 1; }));
        }
        drive.session().release();
        drive.session().release();
        // A pipeline that finishes starting after the release stops by itself.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(threads_named(kEncodeThread), 0);
        EXPECT_EQ(threads_named(kTestPatternThread), 0);
        drive.close();
        EXPECT_EQ(drive.received.count(Outgoing::Kind::Error), 0u);
    }
}

TEST_F(SessionTest, KeyFrameRequestsBringAKeyFrame) {
    Drive drive(loop);
    ASSERT_TRUE(drive.start(person({true, true, false, false})).ok());
    ASSERT_TRUE(drive.answer().ok());
    ASSERT_TRUE(eventually([&] { return drive.viewer.decoded_frames > 10 && drive.viewer.key_frames > 0; }));
    // The encoders' own key frames come every few seconds; three quick
    // answers in a row are the session's doing.
    for (const bool full_intra : {false, true, false}) {
        SCOPED_TRACE(full_intra ? "full-intra request" : "picture-loss indication");
        std::this_thread::sleep_for(200ms);
        const int before = drive.viewer.key_frames;
        drive.viewer.request_key_frame(full_intra);
        EXPECT_TRUE(eventually([&] { return drive.viewer.key_frames > before; }, 700ms));
    }
}

TEST_F(SessionTest, AFrameTheTrackDropsMakesTheNextOneAKeyFrame) {
    // One IDR slice's start: the track takes any access unit as it is.
    const std::vector<std::uint8_t> access_unit{0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33};
    struct Case {
        const char* name;
        std::size_t frames;
        bool key_frame_wanted;
    };
    // Until its connection is up a track lets three frames wait (and one more
    // may be on its way into the stack); the fifth finds no room.
    const Case cases[] = {{"three frames wait", 3, false}, {"the fifth is dropped", 5, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = platform::webrtc::PeerConnection::create(platform::webrtc::PeerOptions{});
        ASSERT_TRUE(peer.ok()) << peer.error().full();
        auto track = (*peer)->add_video_track();
        ASSERT_TRUE(track.ok()) << track.error().full();
        auto queue = pipeline::frame_queue(c.frames);
        {
            // Gone once filled, so that the writer ends after these frames.
            pipeline::FrameQueueSender sender = std::move(queue.first);
            for (std::size_t i = 0; i < c.frames; ++i) {
                ASSERT_EQ(sender.try_send({access_unit, 33ms}), veltor::SendResult::Sent);
            }
        }
        auto keyframe = std::make_shared<std::atomic<bool>>(false);
        auto [connected_sender, connected] = veltor::one_shot<bool>();
        (void)connected_sender.set(true);
        loop.run(write_frames(std::move(queue.second), *track, keyframe, connected));
        EXPECT_EQ(keyframe->load(), c.key_frame_wanted);
        loop.run((*peer)->close());
    }
}

// Before the connection is up the track takes the first frame, which waits
// in the stack and leaves the moment the connection does, and the frames
// after it stay in the queue: the track drops none of them, and the encoder,
// finding the queue full, encodes nothing nobody could receive.
TEST_F(SessionTest, UntilTheConnectionIsUpOnlyTheFirstFrameGoesToTheTrack) {
    veltor_test::LogCapture debug_log("info,veltor_agent::session=debug");
    const std::vector<std::uint8_t> access_unit{0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33};
    auto peer = platform::webrtc::PeerConnection::create(platform::webrtc::PeerOptions{});
    ASSERT_TRUE(peer.ok()) << peer.error().full();
    auto track = (*peer)->add_video_track();
    ASSERT_TRUE(track.ok()) << track.error().full();
    auto queue = pipeline::frame_queue(3);
    auto keyframe = std::make_shared<std::atomic<bool>>(false);
    auto [connected_sender, connected] = veltor::one_shot<bool>();
    auto writing = asio::co_spawn(loop.io(), write_frames(std::move(queue.second), *track, keyframe, connected),
                                  asio::use_future);
    {
        pipeline::FrameQueueSender sender = std::move(queue.first);
        ASSERT_EQ(sender.try_send({access_unit, 33ms}), veltor::SendResult::Sent);
        ASSERT_TRUE(eventually([&] {
            return debug_log.count("debug veltor_agent::session: first video frame handed to the track (9 bytes)") > 0;
        }));
        // The encoder's next frames: nothing takes them while the connection
        // is down, so the queue fills and stays full.
        ASSERT_TRUE(eventually([&] {
            (void)sender.try_send({access_unit, 33ms});
            return sender.full();
        }));
        EXPECT_FALSE(eventually([&] { return !sender.full(); }, 300ms));
        EXPECT_FALSE(keyframe->load());

        ASSERT_TRUE(connected_sender.set(true));
        EXPECT_TRUE(eventually([&] { return !sender.full(); }));
    }
    EXPECT_EQ(writing.wait_for(5s), std::future_status::ready);
    loop.run((*peer)->close());
}

// --- Input ----------------------------------------------------------------------------

TEST_F(SessionTest, InputFollowsTheScopeAndAnAgentsFirstMessageIsRecordedOnce) {
    using Point = veltor_test::XInputWindow::Point;
    struct Case {
        const char* name;
        agents::Role role;
        bool injects;
        bool records;
    };
    const Case cases[] = {
        {"agent", agent({false, true, false, false}, true), true, true},
        {"person", person({false, true, false, false}), true, false},
        {"agent without the input scope", agent({true, false, true, true}, true), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        veltor_test::Xvfb server({"1280x720x24"});
        ScopedEnv display("DISPLAY", server.display());
        veltor_test::XInputWindow window(server.display());
        veltor_test::XPainter(server.display()).move_pointer(640, 360);
        const auto recorded = [] {
            const auto entries = activity::recent(10);
            return std::count_if(entries.begin(), entries.end(), [](const activity::Entry& e) {
                return e.kind == "agent" && e.origin == "claude" && e.detail == "mouse/keyboard input started";
            });
        };
        const auto before = recorded();

        Drive drive(loop);
        ASSERT_TRUE(drive.start(c.role).ok());
        ASSERT_TRUE(drive.answer().ok());
        ASSERT_TRUE(drive.viewer.events.wait_for("channel:input"));
        drive.viewer.send_text("input", "{\"t\":\"mm\"}");
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(recorded(), before) << "a message that does not parse is no input";

        drive.viewer.send_text("input", R"({"t":"mm","x":0,"y":0})");
        const std::string array = R"(["mm",1,1])";
        drive.viewer.send_bytes("input", std::vector<std::uint8_t>(array.begin(), array.end()));
        const Point expected = c.injects ? Point{1279, 719} : Point{640, 360};
        if (c.injects) {
            EXPECT_TRUE(eventually([&] { return window.pointer() == expected; }));
        } else {
            std::this_thread::sleep_for(300ms);
        }
        EXPECT_EQ(window.pointer(), expected);
        EXPECT_EQ(recorded(), before + (c.records ? 1 : 0));
    }
}

}  // namespace
}  // namespace veltor_agent::session
