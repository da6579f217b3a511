#include "veltor_agent/media/hardware_encoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "agent/h264_support.hpp"
#include "platform/compression_session.hpp"

namespace {

using veltor_agent::hardware_encoder::HardwareEncoder;
using veltor_agent::hardware_encoder::OutputBuffer;
using veltor_agent::platform::OSStatus;
using veltor_agent::platform::SampleBuffer;
namespace h264 = veltor_test::h264;

using Bytes = std::vector<std::uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes be32(std::uint32_t n) {
    return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n)};
}

const Bytes START = {0, 0, 0, 1};
const Bytes SPS = {0x67, 0x42, 0xc0, 0x1f};
const Bytes PPS = {0x68, 0xce, 0x3c, 0x80};
const Bytes UNIT_A = {0x65, 0x88, 0x84};
const Bytes UNIT_B = {0x41, 0x9a};
const Bytes PREVIOUS = {0xee, 0xee};

// Both units, length-prefixed.
const Bytes TWO_UNITS = cat({be32(3), UNIT_A, be32(2), UNIT_B});
const Bytes SETS_ANNEX_B = cat({START, SPS, START, PPS});
const Bytes UNITS_ANNEX_B = cat({START, UNIT_A, START, UNIT_B});

struct OnFrameCase {
    std::string name;
    std::optional<bool> not_sync;
    std::vector<Bytes> pieces;  // the data block; no pieces: no block at all
    std::optional<Bytes> expect;  // none: the buffer keeps what it held
    bool with_description = true;
    OSStatus status = 0;
};

std::vector<OnFrameCase> on_frame_cases() {
    return {
        {"key frame: parameter sets, then every unit", false, {TWO_UNITS}, cat({SETS_ANNEX_B, UNITS_ANNEX_B})},
        {"a frame without attachments is a key frame", std::nullopt, {TWO_UNITS}, cat({SETS_ANNEX_B, UNITS_ANNEX_B})},
        {"other frames carry only their units", true, {TWO_UNITS}, UNITS_ANNEX_B},
        {"a key frame without format description carries only its units", false, {TWO_UNITS}, UNITS_ANNEX_B, false},
        {"three bytes of data on a key frame: only the parameter sets", false, {{0, 0, 1}}, SETS_ANNEX_B},
        {"three bytes of data on another frame: empty", true, {{0, 0, 1}}, Bytes{}},
        {"empty data on another frame: empty", true, {Bytes{}}, Bytes{}},
        {"a zero length stops the walk and drops what follows", true,
         {cat({be32(3), UNIT_A, be32(0), be32(2), UNIT_B})}, cat({START, UNIT_A})},
        {"a length running past the end stops the walk", true, {cat({be32(3), UNIT_A, be32(3), UNIT_B})},
         cat({START, UNIT_A})},
        {"a first length running past the end leaves nothing", true, {cat({be32(100), UNIT_A})}, Bytes{}},
        {"two trailing bytes after the last unit are ignored", true, {cat({TWO_UNITS, {0x00, 0x07}})}, UNITS_ANNEX_B},
        {"a unit of one byte", true, {cat({be32(1), {0x09}})}, cat({START, {0x09}})},
        {"no data block: the frame is dropped", false, {}, std::nullopt},
        {"data in two pieces: the frame is dropped", true, {cat({be32(3), UNIT_A}), cat({be32(2), UNIT_B})},
         std::nullopt},
        {"a failed frame changes nothing", false, {TWO_UNITS}, std::nullopt, true, -12912},
    };
}

TEST(HardwareEncoderOnFrameTest, LengthPrefixedUnitsBecomeAnnexB) {
    const std::vector<std::span<const std::uint8_t>> sets = {SPS, PPS};
    for (const OnFrameCase& c : on_frame_cases()) {
        SCOPED_TRACE(c.name);
        SampleBuffer sample;
        sample.not_sync = c.not_sync;
        if (c.with_description) sample.parameter_sets = sets;
        for (const Bytes& piece : c.pieces) sample.data.emplace_back(piece);
        OutputBuffer buffer;
        buffer.bytes = PREVIOUS;
        veltor_agent::hardware_encoder::on_frame(&buffer, c.status, &sample);
        EXPECT_EQ(buffer.bytes, c.expect.value_or(PREVIOUS));
    }
}

TEST(HardwareEncoderOnFrameTest, MissingContextOrSampleIsIgnored) {
    OutputBuffer buffer;
    buffer.bytes = PREVIOUS;
    veltor_agent::hardware_encoder::on_frame(&buffer, 0, nullptr);
    EXPECT_EQ(buffer.bytes, PREVIOUS);
    SampleBuffer sample;
    sample.data.emplace_back(TWO_UNITS);
    veltor_agent::hardware_encoder::on_frame(nullptr, 0, &sample);
}

constexpr std::size_t W = 160;
constexpr std::size_t H = 96;

HardwareEncoder make_encoder(std::uint32_t fps = 30, std::uint32_t bitrate = 2'000'000, std::size_t w = W,
                             std::size_t h = H) {
    auto encoder = HardwareEncoder::create(w, h, fps, bitrate);
    if (!encoder) throw std::runtime_error(encoder.error().full());
    return std::move(*encoder);
}

std::vector<int> types_of(const Bytes& frame) { return h264::nal_types(frame); }

TEST(HardwareEncoderTest, KeyFramesStartWithParameterSetsAndDecode) {
    HardwareEncoder encoder = make_encoder();
    h264::Decoder decoder;
    const std::vector<int> key = {h264::TYPE_SPS, h264::TYPE_PPS, h264::TYPE_IDR};
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const Bytes picture = h264::moving_picture(W, H, i);
        const bool force = i == 5;
        auto frame = encoder.encode(picture, W, H, force);
        ASSERT_TRUE(frame) << frame.error().full();
        ASSERT_FALSE(frame->empty());
        EXPECT_TRUE(std::equal(START.begin(), START.end(), frame->begin()));
        const std::vector<int> types = types_of(*frame);
        if (i == 0 || force) {
            EXPECT_EQ(std::vector<int>(types.begin(), types.begin() + std::min<std::size_t>(3, types.size())), key);
        } else {
            EXPECT_TRUE(std::all_of(types.begin(), types.end(), [](int t) { return t == h264::TYPE_SLICE; }));
        }
        EXPECT_EQ(encoder.frames_encoded(), static_cast<std::uint64_t>(i + 1));

        auto decoded = decoder.decode(*frame);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->width, static_cast<int>(W));
        EXPECT_EQ(decoded->height, static_cast<int>(H));
        EXPECT_LT(h264::mean_abs_difference(decoded->luma, h264::luma_of(picture, W, H)), 4.0);
    }
}

TEST(HardwareEncoderTest, KeyFramesComeAtLeastEveryFourSeconds) {
    constexpr std::uint32_t fps = 5;
    HardwareEncoder encoder = make_encoder(fps);
    std::vector<int> key_frames;
    for (int i = 0; i < 50; ++i) {
        auto frame = encoder.encode(h264::moving_picture(W, H, i), W, H, false);
        ASSERT_TRUE(frame);
        const auto types = types_of(*frame);
        if (std::find(types.begin(), types.end(), h264::TYPE_IDR) != types.end()) key_frames.push_back(i);
    }
    ASSERT_GE(key_frames.size(), 3u);
    EXPECT_EQ(key_frames.front(), 0);
    for (std::size_t k = 1; k < key_frames.size(); ++k) EXPECT_LE(key_frames[k] - key_frames[k - 1], 4 * 5);
}

std::size_t average_size(HardwareEncoder& encoder, std::uint32_t first_seed, int count) {
    std::size_t total = 0;
    for (int i = 0; i < count; ++i) {
        auto frame = encoder.encode(h264::noise_picture(W, H, first_seed + static_cast<std::uint32_t>(i)), W, H, false);
        if (!frame) throw std::runtime_error(frame.error().full());
        total += frame->size();
    }
    return total / static_cast<std::size_t>(count);
}

TEST(HardwareEncoderTest, LowerAverageBitrateShrinksTheFrames) {
    HardwareEncoder encoder = make_encoder(30, 8'000'000);
    const std::size_t high = average_size(encoder, 1, 30);
    encoder.set_average_bitrate(300'000);
    average_size(encoder, 100, 30);  // the rate control settles
    const std::size_t low = average_size(encoder, 200, 30);
    // 300 kbit/s at 30 fps is about 1250 bytes a frame; noise at 8 Mbit/s
    // needs many times that.
    EXPECT_LT(low * 4, high) << "high " << high << ", low " << low;
    EXPECT_LT(low, 4000u);
}

TEST(HardwareEncoderTest, AbsurdRatesAreBoundedAndStillEncode) {
    const struct {
        std::uint32_t fps, bitrate;
    } cases[] = {{std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::uint32_t>::max()},
                 {1, 1},
                 {0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fps) + " fps, " + std::to_string(c.bitrate) + " bit/s");
        auto encoder = HardwareEncoder::create(W, H, c.fps, c.bitrate);
        ASSERT_TRUE(encoder) << encoder.error().full();
        h264::Decoder decoder;
        for (int i = 0; i < 3; ++i) {
            auto frame = encoder->encode(h264::moving_picture(W, H, i), W, H, false);
            ASSERT_TRUE(frame) << frame.error().full();
            ASSERT_GT(frame->size(), 8u);
            if (i == 0) {
                // The SPS right after the first start code: baseline profile, a
                // level no higher than 5.2.
                EXPECT_EQ((*frame)[4] & 0x1f, h264::TYPE_SPS);
                EXPECT_EQ((*frame)[5], 66);
                EXPECT_LE((*frame)[7], 52);
            }
            EXPECT_TRUE(decoder.decode(*frame));
        }
        encoder->set_average_bitrate(std::numeric_limits<std::uint32_t>::max());
        EXPECT_TRUE(encoder->encode(h264::moving_picture(W, H, 3), W, H, true));
    }
}

TEST(HardwareEncoderTest, ShortPictureIsRefusedAndExactSizeAccepted) {
    HardwareEncoder encoder = make_encoder();
    Bytes picture = h264::moving_picture(W, H, 0);
    auto exact = encoder.encode(picture, W, H, false);
    EXPECT_TRUE(exact);
    picture.pop_back();
    auto short_frame = encoder.encode(picture, W, H, false);
    ASSERT_FALSE(short_frame);
    EXPECT_EQ(short_frame.error().full(), "short frame");
    EXPECT_EQ(encoder.frames_encoded(), 1u);
}

TEST(HardwareEncoderTest, FailedSubmissionReportsItsStatusTwice) {
    HardwareEncoder encoder = make_encoder();
    // A picture of another size than the session's is refused on submission.
    const Bytes picture = h264::moving_picture(W / 2, H / 2, 0);
    auto frame = encoder.encode(picture, W / 2, H / 2, false);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().full(), "x264 encode failed (-12902/-12902)");
    EXPECT_EQ(encoder.frames_encoded(), 0u);
}

TEST(HardwareEncoderTest, SessionCreationFailures) {
    const struct {
        std::size_t w, h;
    } sizes[] = {{161, 96}, {160, 0}, {0, 96}, {20000, 96}};
    for (const auto& s : sizes) {
        auto encoder = HardwareEncoder::create(s.w, s.h, 30, 1'000'000);
        ASSERT_FALSE(encoder) << s.w << "x" << s.h;
        EXPECT_EQ(encoder.error().full(), "VTCompressionSessionCreate failed (-12902)");
    }
}

// Each worker thread of the real-time encoder codes one slice of every frame,
// and the frame waits for the slowest: a 1080p frame keeps to four slices
// however many cores the machine has, and still decodes whole.
TEST(HardwareEncoderTest, FullHdFramesKeepToFourSlicesAndDecode) {
    constexpr std::size_t w = 1920;
    constexpr std::size_t h = 1080;
    HardwareEncoder encoder = make_encoder(60, 8'000'000, w, h);
    h264::Decoder decoder;
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const Bytes picture = h264::moving_picture(w, h, i);
        auto frame = encoder.encode(picture, w, h, false);
        ASSERT_TRUE(frame) << frame.error().full();
        const auto types = types_of(*frame);
        const auto slices = std::count_if(types.begin(), types.end(),
                                          [](int t) { return t == h264::TYPE_SLICE || t == h264::TYPE_IDR; });
        EXPECT_GE(slices, 1);
        EXPECT_LE(slices, 4);
        auto decoded = decoder.decode(*frame);
        ASSERT_TRUE(decoded);
        EXPECT_LT(h264::mean_abs_difference(decoded->luma, h264::luma_of(picture, w, h)), 4.0);
    }
}

TEST(HardwareEncoderTest, MovedEncoderKeepsEncoding) {
    HardwareEncoder first = make_encoder();
    ASSERT_TRUE(first.encode(h264::moving_picture(W, H, 0), W, H, false));
    HardwareEncoder second = std::move(first);
    HardwareEncoder third = make_encoder();
    third = std::move(second);
    auto frame = third.encode(h264::moving_picture(W, H, 1), W, H, false);
    ASSERT_TRUE(frame);
    EXPECT_FALSE(frame->empty());
    EXPECT_EQ(third.frames_encoded(), 2u);
}

}  // namespace
