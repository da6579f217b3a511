#include "veltor_agent/media/encode_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/media/fake_backends.hpp"
#include "log_capture.hpp"
#include "test_support.hpp"

namespace {

using veltor_agent::encoder::Backend;
using veltor_agent::pipeline::EncodedFrame;
using veltor_agent::pipeline::EncodeLoop;
using veltor_agent::pipeline::FrameSender;
using veltor_agent::pipeline::FrameView;
using veltor_agent::pipeline::Offer;
using veltor_agent::pipeline::Tick;
using veltor_test::EncodeCall;
using veltor_test::FakeMaker;
using veltor_test::LogCapture;
using veltor_test::Made;
using veltor_test::ScopedEnv;

using Bytes = std::vector<std::uint8_t>;

// The session's frame queue of 3, drained only when the test says so.
class FakeQueue final : public FrameSender {
public:
    std::deque<EncodedFrame> frames;
    bool closed = false;
    Offer try_send(EncodedFrame frame) override {
        if (closed) return Offer::Closed;
        if (frames.size() >= 3) return Offer::Full;
        frames.push_back(std::move(frame));
        return Offer::Sent;
    }
    bool full() const override { return frames.size() >= 3; }
};

// A captured frame whose every byte tells its row and column apart.
struct TestFrame {
    TestFrame(std::size_t w, std::size_t h) : width(w), height(h), bgra(w * h * 4) {
        for (std::size_t i = 0; i < bgra.size(); ++i) bgra[i] = static_cast<std::uint8_t>(i * 7 + i / (w * 4));
    }
    FrameView view() const { return {bgra, width, height, trial}; }
    std::size_t width, height;
    Bytes bgra;
    std::uint64_t trial = 0;
};

class EncodeLoopTest : public ::testing::Test {
protected:
    EncodeLoopTest() : env_("VELTORA_ENCODER", std::nullopt) {}

    EncodeLoop& loop(std::uint32_t fps = 30, std::uint32_t bitrate = 6'000'000) {
        target.store(bitrate);
        loop_ = std::make_unique<EncodeLoop>(fps, bitrate, maker, keyframe, target, queue);
        return *loop_;
    }
    veltor::Result<Tick> tick(const TestFrame& frame) {
        const FrameView view = frame.view();
        return loop_->tick(&view);
    }
    std::vector<bool> keys() const {
        std::vector<bool> out;
        for (const auto& c : maker.calls) out.push_back(c.key);
        return out;
    }
    std::vector<Backend::Kind> kinds() const {
        std::vector<Backend::Kind> out;
        for (const auto& c : maker.calls) out.push_back(c.kind);
        return out;
    }

    ScopedEnv env_;
    LogCapture log;
    FakeMaker maker;
    FakeQueue queue;
    std::atomic<bool> keyframe{false};
    std::atomic<std::uint32_t> target{0};
    std::unique_ptr<EncodeLoop> loop_;
};

TEST_F(EncodeLoopTest, IntervalFollowsTheFrameRate) {
    const struct {
        std::uint32_t fps;
        std::int64_t micros;
    } cases[] = {{30, 33'333}, {1, 1'000'000}, {0, 1'000'000}, {60, 16'666}, {2'000'000, 0}};
    for (const auto& c : cases) EXPECT_EQ(loop(c.fps).interval().count(), c.micros) << c.fps;
}

TEST_F(EncodeLoopTest, FirstFrameMakesABackendAndIsAKeyFrame) {
    loop();
    const TestFrame frame(1280, 720);
    ASSERT_EQ(*tick(frame), Tick::Paced);
    ASSERT_EQ(*tick(frame), Tick::Paced);
    ASSERT_EQ(maker.made.size(), 1u);
    EXPECT_EQ(maker.made[0].kind, Backend::Kind::Hardware);
    EXPECT_EQ(maker.made[0].fps, 30u);
    EXPECT_EQ(maker.made[0].bitrate, 6'000'000u);
    EXPECT_EQ(keys(), (std::vector<bool>{true, false}));
    // Even sides: the frame's own bytes, not a copy.
    EXPECT_EQ(maker.calls[0].data, frame.bgra.data());
    ASSERT_EQ(queue.frames.size(), 2u);
    EXPECT_EQ(queue.frames[0].data, Bytes{1});
    EXPECT_EQ(queue.frames[0].duration.count(), 33'333);
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "info veltor_agent::pipeline: capture size 1280x720 (raw 1280x720); encoder: "
                               "hardware (x264)"});
}

// A still screen's frame is encoded at every tick: only its first encoding
// carries its trial on, with the encoder's stages marked once.
TEST_F(EncodeLoopTest, AFramesTrialGoesWithItsFirstEncodingOnly) {
    const LogCapture marks("info,veltor_agent::pipeline=debug");
    loop();
    TestFrame frame(64, 64);
    ASSERT_EQ(*tick(frame), Tick::Paced);
    frame.trial = 7;
    ASSERT_EQ(*tick(frame), Tick::Paced);
    ASSERT_EQ(*tick(frame), Tick::Paced);
    queue.frames.pop_front();
    frame.trial = 8;
    ASSERT_EQ(*tick(frame), Tick::Paced);
    std::vector<std::uint64_t> trials;
    for (const auto& sent : queue.frames) trials.push_back(sent.trial);
    EXPECT_EQ(trials, (std::vector<std::uint64_t>{7, 0, 8}));
    std::vector<std::string> stages;
    for (const auto& line : marks.lines()) {
        if (line.find("trial ") != std::string::npos) stages.push_back(line.substr(0, line.find(" at ")));
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"debug veltor_agent::pipeline: trial 7 encoder in",
                                                "debug veltor_agent::pipeline: trial 7 encoder out",
                                                "debug veltor_agent::pipeline: trial 8 encoder in",
                                                "debug veltor_agent::pipeline: trial 8 encoder out"}));
}

TEST_F(EncodeLoopTest, OddSidesAreCutFromCopiedRows) {
    loop();
    const TestFrame frame(1365, 767);
    ASSERT_EQ(*tick(frame), Tick::Paced);
    ASSERT_EQ(maker.calls.size(), 1u);
    const EncodeCall& call = maker.calls[0];
    EXPECT_EQ(call.width, 1364u);
    EXPECT_EQ(call.height, 766u);
    ASSERT_EQ(call.picture.size(), 1364u * 766u * 4u);
    for (std::size_t y : {std::size_t{0}, std::size_t{1}, std::size_t{400}, std::size_t{765}}) {
        EXPECT_TRUE(std::equal(call.picture.begin() + static_cast<std::ptrdiff_t>(y * 1364 * 4),
                               call.picture.begin() + static_cast<std::ptrdiff_t>((y + 1) * 1364 * 4),
                               frame.bgra.begin() + static_cast<std::ptrdiff_t>(y * 1365 * 4)))
            << "row " << y;
    }
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "info veltor_agent::pipeline: capture size 1364x766 (raw 1365x767); encoder: "
                               "hardware (x264)"});
}

TEST_F(EncodeLoopTest, SizeChangeMakesANewBackendAndAKeyFrame) {
    loop();
    ASSERT_TRUE(tick(TestFrame(640, 480)));
    ASSERT_TRUE(tick(TestFrame(640, 480)));
    ASSERT_TRUE(tick(TestFrame(801, 600)));
    queue.frames.clear();
    ASSERT_TRUE(tick(TestFrame(800, 600)));
    ASSERT_EQ(maker.made.size(), 2u);
    EXPECT_EQ(maker.made[1].width, 800u);
    EXPECT_EQ(maker.made[1].height, 600u);
    EXPECT_EQ(keys(), (std::vector<bool>{true, false, true, false}));
}

TEST_F(EncodeLoopTest, BitrateChanges) {
    const struct {
        std::string name;
        std::optional<std::string> env;
        std::uint32_t start, target;
        bool applied;
        std::string log;
    } cases[] = {
        {"a twentieth or less changes nothing", std::nullopt, 6'000'000, 5'700'000, false, ""},
        {"an increase of a twentieth changes nothing", std::nullopt, 6'000'000, 6'300'000, false, ""},
        {"more than a twentieth is applied", std::nullopt, 6'000'000, 4'500'000, true, "bitrate 6000 -> 4500 kbps"},
        {"a target of 0 counts as 1", std::nullopt, 6'000'000, 0, true, "bitrate 6000 -> 0 kbps"},
        {"near the top of the range the change is still seen", std::nullopt, 3'000'000'000, 2'000'000'000, true,
         "bitrate 3000000 -> 2000000 kbps"},
        {"software rebuilds at the new bitrate", "software", 6'000'000, 4'500'000, true, "bitrate 6000 -> 4500 kbps"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env("VELTORA_ENCODER", c.env);
        maker = FakeMaker();
        queue.frames.clear();
        LogCapture capture;
        loop(30, c.start);
        const TestFrame frame(64, 32);
        ASSERT_EQ(*tick(frame), Tick::Paced);
        target.store(c.target);
        const bool software = c.env.has_value();
        const Tick next = *tick(frame);
        ASSERT_EQ(*tick(frame), Tick::Paced);

        std::vector<std::string> expected_log = {
            std::string("info veltor_agent::pipeline: capture size 64x32 (raw 64x32); encoder: ") +
            (software ? "software (OpenH264)" : "hardware (x264)")};
        if (!c.log.empty()) expected_log.push_back("info veltor_agent::pipeline: " + c.log);
        const std::uint32_t applied = std::max<std::uint32_t>(c.target, 1);
        if (!c.applied) {
            EXPECT_EQ(next, Tick::Paced);
            EXPECT_TRUE(maker.retargets.empty());
            EXPECT_EQ(maker.made.size(), 1u);
            EXPECT_EQ(keys(), (std::vector<bool>{true, false, false}));
        } else if (!software) {
            EXPECT_EQ(next, Tick::Paced);
            EXPECT_EQ(maker.retargets, std::vector<std::uint32_t>{applied});
            EXPECT_EQ(maker.made.size(), 1u);
            EXPECT_EQ(keys(), (std::vector<bool>{true, false, false}));
        } else {
            // The tick that sees the change encodes nothing; the next one makes a
            // new backend at the new bitrate and starts with a key frame.
            EXPECT_EQ(next, Tick::Immediately);
            ASSERT_EQ(maker.made.size(), 2u);
            EXPECT_EQ(maker.made[1].bitrate, applied);
            EXPECT_EQ(keys(), (std::vector<bool>{true, true}));
            expected_log.push_back(expected_log.front());
        }
        EXPECT_EQ(capture.lines(), expected_log);
    }
}

// A frame that no queue could take is not encoded at all: encoding it would
// mean dropping it and a key frame after it, over and over while the session
// holds its frames back. Nothing is lost, so the stream goes on from the
// last frame sent once there is room, and a key frame asked for meanwhile
// comes then.
TEST_F(EncodeLoopTest, FullQueueSkipsEncodingUntilThereIsRoom) {
    loop();
    const TestFrame frame(64, 32);
    for (int i = 0; i < 6; ++i) ASSERT_EQ(*tick(frame), Tick::Paced);
    EXPECT_EQ(queue.frames.size(), 3u);
    EXPECT_EQ(keys(), (std::vector<bool>{true, false, false}));
    EXPECT_FALSE(keyframe.load());

    queue.frames.clear();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(*tick(frame), Tick::Paced);
    EXPECT_EQ(keys(), (std::vector<bool>{true, false, false, false, false, false}));

    keyframe.store(true);
    ASSERT_EQ(*tick(frame), Tick::Paced);  // full again: nothing encoded
    EXPECT_TRUE(keyframe.load());
    queue.frames.clear();
    ASSERT_EQ(*tick(frame), Tick::Paced);
    EXPECT_EQ(keys(), (std::vector<bool>{true, false, false, false, false, false, true}));
    ASSERT_EQ(queue.frames.size(), 1u);
    EXPECT_EQ(queue.frames[0].data, Bytes{7});
}

TEST_F(EncodeLoopTest, ClosedQueueEndsTheLoopAndSkippedPicturesSendNothing) {
    loop();
    const TestFrame frame(64, 32);
    maker.hardware_script.skip = true;
    ASSERT_EQ(*tick(frame), Tick::Paced);
    EXPECT_TRUE(queue.frames.empty());
    maker.hardware_script.skip = false;
    queue.closed = true;
    EXPECT_EQ(*tick(frame), Tick::QueueClosed);
}

TEST_F(EncodeLoopTest, EmptySlotEndsTheLoopAfter500Polls) {
    loop();
    for (int i = 0; i < 500; ++i) ASSERT_EQ(*loop_->tick(nullptr), Tick::NoFrame) << i;
    auto end = loop_->tick(nullptr);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().full(), "no frames captured within 5s");
    EXPECT_TRUE(maker.made.empty());
}

TEST_F(EncodeLoopTest, FailingHardwareSwitchesToSoftwareAfterThreeFailures) {
    loop();
    maker.hardware_script.encode_failures = 1000;
    const TestFrame frame(64, 32);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(*tick(frame), Tick::Immediately);
    ASSERT_EQ(*tick(frame), Tick::Paced);
    ASSERT_EQ(*tick(frame), Tick::Paced);
    using Kind = Backend::Kind;
    EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::Hardware, Kind::Hardware, Kind::Hardware, Kind::Software,
                                          Kind::Software}));
    EXPECT_EQ(keys(), (std::vector<bool>{true, true, true, true, false}));

    const std::string hw = "info veltor_agent::pipeline: capture size 64x32 (raw 64x32); encoder: hardware (x264)";
    const std::string rebuild = "warning veltor_agent::pipeline: hardware (x264) error ({}) at 64x32: "
                                "session: device lost; rebuilding";
    auto failure = [&](int n) {
        std::string line = rebuild;
        line.replace(line.find("{}"), 2, std::to_string(n));
        return line;
    };
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  hw, failure(1), hw, failure(2), hw, failure(3),
                  "warning veltor_agent::pipeline: hardware encoder keeps failing: switching to software for this "
                  "session",
                  "info veltor_agent::pipeline: capture size 64x32 (raw 64x32); encoder: software (OpenH264)"}));
}

TEST_F(EncodeLoopTest, FailuresCountOnThroughTheSwitchAndEndTheLoopAt21) {
    loop();
    maker.hardware_script.encode_failures = 1000;
    maker.software_script.encode_failures = 1000;
    const TestFrame frame(64, 32);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(*tick(frame), Tick::Immediately) << i;
    auto end = tick(frame);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().full(), "encoder keeps failing: openh264: device lost");
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              "warning veltor_agent::pipeline: software (OpenH264) error (21) at 64x32: openh264: device lost; "
              "rebuilding");
    const auto used = kinds();
    EXPECT_EQ(std::count(used.begin(), used.end(), Backend::Kind::Hardware), 3);
}

TEST_F(EncodeLoopTest, SuccessResetsTheFailureCount) {
    loop();
    const TestFrame frame(64, 32);
    for (int round = 0; round < 3; ++round) {
        maker.hardware_script.encode_failures = 2;
        ASSERT_EQ(*tick(frame), Tick::Immediately);
        ASSERT_EQ(*tick(frame), Tick::Immediately);
        ASSERT_EQ(*tick(frame), Tick::Paced);
    }
    // Never more than two in a row: the hardware encoder stays.
    for (const Made& m : maker.made) EXPECT_EQ(m.kind, Backend::Kind::Hardware);
    EXPECT_EQ(maker.made.size(), 7u);
}

TEST_F(EncodeLoopTest, SoftwareThatCannotBeMadeEndsTheLoop) {
    ScopedEnv env("VELTORA_ENCODER", "software");
    loop();
    maker.software_script.make_fails = true;
    auto end = tick(TestFrame(64, 32));
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().full(), "create: no memory");
}

}  // namespace
