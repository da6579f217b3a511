#include "veltor_agent/encoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "agent/h264_support.hpp"
#include "platform/yuv.hpp"
#include "log_capture.hpp"
#include "test_support.hpp"
#include "veltor/log.hpp"

namespace {

using veltor_agent::encoder::Backend;
using veltor_agent::encoder::BackendMaker;
using veltor_agent::encoder::EncodeLoop;
using veltor_agent::encoder::FrameSender;
using veltor_agent::encoder::FrameView;
using veltor_agent::encoder::Offer;
using veltor_agent::encoder::SystemBackends;
using veltor_agent::encoder::Tick;
using veltor_agent::pipeline::EncodedFrame;
using veltor_agent::platform::I420Picture;
using veltor_test::LogCapture;
using veltor_test::ScopedEnv;
namespace h264 = veltor_test::h264;

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------
// Colour conversion

// The conversion as the formula states it, sample by sample.
I420Picture formula_i420(const Bytes& bgra, std::size_t width, std::size_t height) {
    I420Picture out(width, height);
    auto px = [&](std::size_t x, std::size_t y, int channel) { return int{bgra[(y * width + x) * 4 + channel]}; };
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            out.y[y * width + x] =
                static_cast<std::uint8_t>(((66 * px(x, y, 2) + 129 * px(x, y, 1) + 25 * px(x, y, 0)) >> 8) + 16);
        }
    }
    for (std::size_t y = 0; y < height / 2; ++y) {
        for (std::size_t x = 0; x < width / 2; ++x) {
            int avg[3];
            for (int c = 0; c < 3; ++c) {
                avg[c] = (px(2 * x, 2 * y, c) + px(2 * x + 1, 2 * y, c) + px(2 * x, 2 * y + 1, c) +
                          px(2 * x + 1, 2 * y + 1, c) + 2) >>
                         2;
            }
            const int b = avg[0], g = avg[1], r = avg[2];
            out.u[y * (width / 2) + x] = static_cast<std::uint8_t>(((112 * b - 38 * r - 74 * g) >> 8) + 128);
            out.v[y * (width / 2) + x] = static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b) >> 8) + 128);
        }
    }
    return out;
}

int largest_step(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    int worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int{a[i]} - int{b[i]}));
    return worst;
}

void expect_within_one_step(const Bytes& bgra, std::size_t width, std::size_t height) {
    I420Picture converted(width, height);
    veltor_agent::platform::bgra_to_i420(bgra, converted);
    const I420Picture expected = formula_i420(bgra, width, height);
    EXPECT_LE(largest_step(converted.y, expected.y), 1);
    EXPECT_LE(largest_step(converted.u, expected.u), 1);
    EXPECT_LE(largest_step(converted.v, expected.v), 1);
}

TEST(ColourConversionTest, EveryColourIsWithinOneStepOfTheFormula) {
    // 4096 x 4096 pixels hold each of the 2^24 colours once; each 2 x 2 block
    // mixes four different colours.
    constexpr std::size_t side = 4096;
    Bytes bgra(side * side * 4);
    for (std::uint32_t i = 0; i < side * side; ++i) {
        bgra[i * 4] = static_cast<std::uint8_t>(i);
        bgra[i * 4 + 1] = static_cast<std::uint8_t>(i >> 8);
        bgra[i * 4 + 2] = static_cast<std::uint8_t>(i >> 16);
        bgra[i * 4 + 3] = static_cast<std::uint8_t>(i >> 3);
    }
    expect_within_one_step(bgra, side, side);
}

TEST(ColourConversionTest, RandomAndFlatPicturesAreWithinOneStep) {
    std::mt19937 rng(7);
    Bytes random(640 * 360 * 4);
    for (auto& b : random) b = static_cast<std::uint8_t>(rng());
    expect_within_one_step(random, 640, 360);
    // Odd-sized planes of a small picture: 6 x 2 has chroma planes of 3 x 1.
    Bytes small(6 * 2 * 4);
    for (auto& b : small) b = static_cast<std::uint8_t>(rng());
    expect_within_one_step(small, 6, 2);
}

TEST(ColourConversionTest, PrimaryColoursAndAlphaIgnored) {
    const struct {
        const char* name;
        std::uint8_t b, g, r;
        int y, u, v;  // by the formula
    } cases[] = {
        {"black", 0, 0, 0, 16, 128, 128},   {"white", 255, 255, 255, 235, 128, 128},
        {"red", 0, 0, 255, 81, 90, 239},    {"green", 0, 255, 0, 144, 54, 34},
        {"blue", 255, 0, 0, 40, 239, 110},
    };
    for (const auto& c : cases) {
        for (const std::uint8_t alpha : {std::uint8_t{0}, std::uint8_t{255}}) {
            SCOPED_TRACE(std::string(c.name) + " alpha " + std::to_string(alpha));
            Bytes bgra;
            for (int i = 0; i < 4 * 4; ++i) bgra.insert(bgra.end(), {c.b, c.g, c.r, alpha});
            I420Picture out(4, 4);
            veltor_agent::platform::bgra_to_i420(bgra, out);
            for (auto y : out.y) EXPECT_NEAR(y, c.y, 1);
            for (auto u : out.u) EXPECT_NEAR(u, c.u, 1);
            for (auto v : out.v) EXPECT_NEAR(v, c.v, 1);
        }
    }
}

// ---------------------------------------------------------------------------
// The real backends

constexpr std::size_t W = 160;
constexpr std::size_t H = 96;

std::unique_ptr<Backend> software_backend(std::size_t w = W, std::size_t h = H, std::uint32_t fps = 30,
                                          std::uint32_t bitrate = 2'000'000) {
    SystemBackends backends;
    auto made = backends.software(w, h, fps, bitrate);
    if (!made) throw std::runtime_error(made.error().full());
    return std::move(*made);
}

bool contains(const std::vector<int>& types, int type) {
    return std::find(types.begin(), types.end(), type) != types.end();
}

TEST(SystemBackendsTest, SoftwareKeyFramesOnRequestAndDecodes) {
    auto backend = software_backend();
    EXPECT_EQ(backend->kind(), Backend::Kind::Software);
    EXPECT_EQ(backend->display_name(), "software (OpenH264)");
    h264::Decoder decoder;
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const Bytes picture = h264::moving_picture(W, H, i);
        const bool key = i == 0 || i == 5;
        auto frame = backend->encode(picture, W, H, key);
        ASSERT_TRUE(frame) << frame.error().full();
        ASSERT_FALSE(frame->empty());
        const auto types = h264::nal_types(*frame);
        EXPECT_EQ(contains(types, h264::TYPE_IDR), key);
        EXPECT_EQ(contains(types, h264::TYPE_SPS), key);
        EXPECT_EQ(contains(types, h264::TYPE_PPS), key);
        EXPECT_EQ(contains(types, h264::TYPE_SLICE), !key);
        auto decoded = decoder.decode(*frame);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->width, static_cast<int>(W));
        EXPECT_EQ(decoded->height, static_cast<int>(H));
        EXPECT_LT(h264::mean_abs_difference(decoded->luma, h264::luma_of(picture, W, H)), 4.0);
    }
}

TEST(SystemBackendsTest, SoftwareRefusesPicturesBeyondItsLimits) {
    const struct {
        std::size_t w, h;
        bool ok;
    } sizes[] = {{3842, 16, false}, {16, 3842, false}, {2162, 2162, false}, {3840, 16, true}, {16, 3840, true}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
        auto backend = software_backend(s.w, s.h);
        auto frame = backend->encode(h264::moving_picture(s.w, s.h, 0), s.w, s.h, true);
        if (s.ok) {
            ASSERT_TRUE(frame) << frame.error().full();
            EXPECT_TRUE(contains(h264::nal_types(*frame), h264::TYPE_IDR));
        } else {
            ASSERT_FALSE(frame);
            EXPECT_EQ(frame.error().full(), "Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");
        }
    }
}

TEST(SystemBackendsTest, AbsurdRatesAreBoundedAndStillEncode) {
    const struct {
        std::uint32_t fps, bitrate;
    } cases[] = {{std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::uint32_t>::max()}, {1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fps) + " fps, " + std::to_string(c.bitrate) + " bit/s");
        auto backend = software_backend(W, H, c.fps, c.bitrate);
        h264::Decoder decoder;
        auto frame = backend->encode(h264::moving_picture(W, H, 0), W, H, true);
        ASSERT_TRUE(frame) << frame.error().full();
        EXPECT_TRUE(decoder.decode(*frame));
    }
}

TEST(SystemBackendsTest, HardwareBackendRetargetsInPlaceAndSoftwareDoesNot) {
    SystemBackends backends;
    auto hardware = backends.hardware(W, H, 30, 2'000'000);
    ASSERT_TRUE(hardware) << hardware.error().full();
    EXPECT_EQ((*hardware)->kind(), Backend::Kind::Hardware);
    EXPECT_EQ((*hardware)->display_name(), "hardware (x264)");
    ASSERT_TRUE((*hardware)->encode(h264::moving_picture(W, H, 0), W, H, true));
    EXPECT_TRUE((*hardware)->retarget(500'000));
    auto frame = (*hardware)->encode(h264::moving_picture(W, H, 1), W, H, false);
    ASSERT_TRUE(frame);
    EXPECT_FALSE(frame->empty());
    EXPECT_FALSE(software_backend()->retarget(500'000));
}

// ---------------------------------------------------------------------------
// Backend choice and the encode loop, with fake backends

struct EncodeCall {
    Backend::Kind kind;
    std::size_t width, height;
    bool key;
    const std::uint8_t* data;
    Bytes picture;
};

struct Made {
    Backend::Kind kind;
    std::size_t width, height;
    std::uint32_t fps, bitrate;
};

// Scripted backends: each kind fails to be made, or fails to encode, while
// its counter says so; a made backend's frame is one byte, its encode count.
class FakeMaker final : public BackendMaker {
public:
    struct Script {
        bool make_fails = false;
        int encode_failures = 0;  // the next this many encodes fail
        bool skip = false;        // encodes succeed with nothing
    };
    Script hardware_script, software_script;
    std::vector<Made> made;
    std::vector<EncodeCall> calls;
    std::vector<std::uint32_t> retargets;

    veltor::Result<std::unique_ptr<Backend>> hardware(std::size_t w, std::size_t h, std::uint32_t fps,
                                                      std::uint32_t bitrate) override {
        return make(Backend::Kind::Hardware, w, h, fps, bitrate);
    }
    veltor::Result<std::unique_ptr<Backend>> software(std::size_t w, std::size_t h, std::uint32_t fps,
                                                      std::uint32_t bitrate) override {
        return make(Backend::Kind::Software, w, h, fps, bitrate);
    }

private:
    class Fake final : public Backend {
    public:
        Fake(FakeMaker& maker, Kind kind) : maker_(maker), kind_(kind) {}
        Kind kind() const override { return kind_; }
        veltor::Result<Bytes> encode(std::span<const std::uint8_t> picture, std::size_t w, std::size_t h,
                                     bool key) override {
            maker_.calls.push_back({kind_, w, h, key, picture.data(), Bytes(picture.begin(), picture.end())});
            Script& script = maker_.script(kind_);
            if (script.encode_failures > 0) {
                --script.encode_failures;
                return veltor::Error("device lost").context(kind_ == Kind::Hardware ? "session" : "openh264");
            }
            if (script.skip) return Bytes{};
            return Bytes{static_cast<std::uint8_t>(maker_.calls.size())};
        }
        bool retarget(std::uint32_t bitrate) override {
            maker_.retargets.push_back(bitrate);
            return kind_ == Kind::Hardware;
        }

    private:
        FakeMaker& maker_;
        Kind kind_;
    };

    Script& script(Backend::Kind kind) { return kind == Backend::Kind::Hardware ? hardware_script : software_script; }

    veltor::Result<std::unique_ptr<Backend>> make(Backend::Kind kind, std::size_t w, std::size_t h, std::uint32_t fps,
                                                  std::uint32_t bitrate) {
        made.push_back({kind, w, h, fps, bitrate});
        if (script(kind).make_fails) {
            return veltor::Error(kind == Backend::Kind::Hardware ? "no encoder" : "no memory").context("create");
        }
        return std::unique_ptr<Backend>(std::make_unique<Fake>(*this, kind));
    }
};

TEST(MakeBackendTest, ChoiceOfBackend) {
    using Kind = Backend::Kind;
    const struct {
        std::string name;
        std::optional<std::string> env;
        bool hardware_allowed;
        bool hardware_fails;
        std::vector<Kind> asked;
        Kind result;
        std::vector<std::string> log;
    } cases[] = {
        {"hardware by default", std::nullopt, true, false, {Kind::Hardware}, Kind::Hardware, {}},
        {"\"software\" forces software without a warning", "software", true, false, {Kind::Software}, Kind::Software,
         {}},
        {"the word with a capital S does not", "Software", true, false, {Kind::Hardware}, Kind::Hardware, {}},
        {"other values keep hardware", "hardware", true, false, {Kind::Hardware}, Kind::Hardware, {}},
        {"hardware no longer allowed", std::nullopt, false, false, {Kind::Software}, Kind::Software, {}},
        {"hardware that cannot be made falls back with a warning", std::nullopt, true, true,
         {Kind::Hardware, Kind::Software}, Kind::Software,
         {"warning veltor_agent::encoder: hardware encoder unavailable (create: no encoder); using software"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env("VELTORA_ENCODER", c.env);
        LogCapture log;
        FakeMaker maker;
        maker.hardware_script.make_fails = c.hardware_fails;
        auto backend = veltor_agent::encoder::make_backend(maker, c.hardware_allowed, 64, 32, 30, 1'000'000);
        ASSERT_TRUE(backend);
        EXPECT_EQ((*backend)->kind(), c.result);
        std::vector<Kind> asked;
        for (const Made& m : maker.made) {
            asked.push_back(m.kind);
            EXPECT_EQ(m.width, 64u);
            EXPECT_EQ(m.height, 32u);
            EXPECT_EQ(m.fps, 30u);
            EXPECT_EQ(m.bitrate, 1'000'000u);
        }
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(log.lines(), c.log);
    }
}

TEST(MakeBackendTest, SoftwareFailureIsReturned) {
    ScopedEnv env("VELTORA_ENCODER", std::nullopt);
    LogCapture log;
    FakeMaker maker;
    maker.hardware_script.make_fails = true;
    maker.software_script.make_fails = true;
    auto backend = veltor_agent::encoder::make_backend(maker, true, 64, 32, 30, 1'000'000);
    ASSERT_FALSE(backend);
    EXPECT_EQ(backend.error().full(), "create: no memory");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"warning veltor_agent::encoder: hardware encoder unavailable "
                                                    "(create: no encoder); using software"});
}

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
};

// A captured frame whose every byte tells its row and column apart.
struct TestFrame {
    TestFrame(std::size_t w, std::size_t h) : width(w), height(h), bgra(w * h * 4) {
        for (std::size_t i = 0; i < bgra.size(); ++i) bgra[i] = static_cast<std::uint8_t>(i * 7 + i / (w * 4));
    }
    FrameView view() const { return {bgra, width, height}; }
    std::size_t width, height;
    Bytes bgra;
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

TEST_F(EncodeLoopTest, FullQueueDropsTheFrameAndForcesAKeyFrame) {
    loop();
    const TestFrame frame(64, 32);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(*tick(frame), Tick::Paced);
    EXPECT_EQ(queue.frames.size(), 3u);
    EXPECT_TRUE(keyframe.load());
    queue.frames.clear();
    ASSERT_EQ(*tick(frame), Tick::Paced);
    ASSERT_EQ(*tick(frame), Tick::Paced);
    EXPECT_EQ(keys(), (std::vector<bool>{true, false, false, false, true, false}));
    ASSERT_EQ(queue.frames.size(), 2u);
    EXPECT_EQ(queue.frames[0].data, Bytes{5});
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
