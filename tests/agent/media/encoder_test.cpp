#include "veltor_agent/media/encoder.hpp"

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

#include "agent/media/fake_backends.hpp"
#include "agent/h264_support.hpp"
#include "platform/yuv.hpp"
#include "log_capture.hpp"
#include "test_support.hpp"
#include "veltor/log.hpp"

namespace {

using veltor_agent::encoder::Backend;
using veltor_agent::encoder::SystemBackends;
using veltor_agent::platform::I420Picture;
using veltor_test::FakeMaker;
using veltor_test::LogCapture;
using veltor_test::Made;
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
// Backend choice, with fake backends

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

}  // namespace
