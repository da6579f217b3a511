#include "veltor_agent/session/shot.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <future>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/session/fake_screen.hpp"
#include "platform/screen_capture.hpp"
#include "test_support.hpp"
#include "thread_probe.hpp"
#include "xvfb.hpp"

namespace veltor_agent::shot {
namespace {

using namespace std::chrono_literals;
using veltor_test::eventually;
using veltor_test::FakeScreen;
using veltor_test::threads_named;

constexpr const char* kShotThread = "veltor-shot";
constexpr const char* kTimedOut = "screen capture timed out";
constexpr const char* kNoFrame = "no screen frame arrived within 8s";
constexpr const char* kCaptureFault =
    "screen capture failed: the X display shows no screen to this process. Screen capture reads the X display "
    "named by DISPLAY: check that it runs and that this user may open it, then restart";

struct Rgb {
    int red;
    int green;
    int blue;
};

struct Decoded {
    int width = 0;
    int height = 0;
    int subsampling = -1;  // a TJSAMP value
    std::vector<unsigned char> rgb;

    Rgb at(int x, int y) const {
        const unsigned char* p = rgb.data() + (std::size_t(y) * width + x) * 3;
        return {p[0], p[1], p[2]};
    }
};

Decoded decode(const std::vector<std::uint8_t>& jpeg) {
    tjhandle tj = tjInitDecompress();
    if (tj == nullptr) throw std::runtime_error("tjInitDecompress failed");
    Decoded out;
    int colorspace = 0;
    auto* data = const_cast<unsigned char*>(jpeg.data());
    const auto size = static_cast<unsigned long>(jpeg.size());
    if (tjDecompressHeader3(tj, data, size, &out.width, &out.height, &out.subsampling, &colorspace) != 0) {
        tjDestroy(tj);
        throw std::runtime_error("not a JPEG file");
    }
    out.rgb.resize(std::size_t(out.width) * out.height * 3);
    const int decoded = tjDecompress2(tj, data, size, out.rgb.data(), out.width, 0, out.height, TJPF_RGB, 0);
    tjDestroy(tj);
    if (decoded != 0) throw std::runtime_error("JPEG does not decode");
    return out;
}

// What the JPEG file says about how it was encoded.
struct Layout {
    bool baseline = false;
    int luma_sampling_h = 0;
    int luma_sampling_v = 0;
    std::array<int, 64> luma_table{};  // in natural (row by row) order
};

Layout layout_of(const std::vector<std::uint8_t>& jpeg) {
    static constexpr std::array<int, 64> kZigzag = {
        0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
        41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
        30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
    };
    Layout layout;
    std::size_t at = 2;  // after the start-of-image marker
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xff) {
        const std::uint8_t marker = jpeg[at + 1];
        const std::size_t length = std::size_t(jpeg[at + 2]) << 8 | jpeg[at + 3];
        const std::uint8_t* body = jpeg.data() + at + 4;
        if (marker == 0xda) break;  // start of scan: the tables are all behind
        if (marker == 0xc0 || marker == 0xc1 || marker == 0xc2) {
            layout.baseline = marker == 0xc0;
            layout.luma_sampling_h = body[7] >> 4;  // precision, height, width, count, then component 1
            layout.luma_sampling_v = body[7] & 0x0f;
        }
        if (marker == 0xdb) {
            for (std::size_t t = 0; t + 65 <= length - 2; t += 65) {
                if ((body[t] & 0x0f) != 0) continue;  // only table 0, 8-bit entries (baseline)
                for (int k = 0; k < 64; ++k) layout.luma_table[kZigzag[k]] = body[t + 1 + k];
            }
        }
        at += 2 + length;
    }
    return layout;
}

// The luminance table of the JPEG standard's Annex K scaled for `quality`.
std::array<int, 64> scaled_luma_table(int quality) {
    static constexpr std::array<int, 64> kAnnexK = {
        16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24,  40,  57,
        69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35, 55,  64,
        81, 104, 113, 92, 49, 64,  78,  87,  103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99,
    };
    const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
    std::array<int, 64> table{};
    for (int i = 0; i < 64; ++i) table[i] = std::clamp((kAnnexK[i] * scale + 50) / 100, 1, 255);
    return table;
}

void expect_near(Rgb got, Rgb want, int tolerance) {
    EXPECT_NEAR(got.red, want.red, tolerance);
    EXPECT_NEAR(got.green, want.green, tolerance);
    EXPECT_NEAR(got.blue, want.blue, tolerance);
}

platform::BgraFrame solid_frame(int width, int height, Rgb colour, std::size_t missing_bytes = 0) {
    const std::array<std::uint8_t, 4> pixel = {std::uint8_t(colour.blue), std::uint8_t(colour.green),
                                               std::uint8_t(colour.red), 255};
    std::vector<std::uint8_t> bytes(std::size_t(width) * height * 4);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = pixel[i % 4];
    bytes.resize(bytes.size() - missing_bytes);
    return {width, height, std::move(bytes)};
}

TEST(TargetSize, ClampsTheWidthAndNeverEnlarges) {
    struct Case {
        const char* name;
        Size source;
        std::uint64_t max_width;
        Size expected;
    };
    const Case cases[] = {
        {"retina laptop", {2880, 1800}, 1280, {1280, 800}},
        {"height rounds down", {1920, 1080}, 1000, {1000, 562}},
        {"default width", {1920, 1080}, 1568, {1568, 882}},
        {"width below the floor", {1920, 1080}, 100, {160, 90}},
        {"width 0", {1920, 1080}, 0, {160, 90}},
        {"width above the ceiling", {10000, 5000}, 9000, {7680, 3840}},
        {"largest request", {10000, 5000}, std::numeric_limits<std::uint64_t>::max(), {7680, 3840}},
        {"equal width", {1280, 720}, 1280, {1280, 720}},
        {"wider request", {1280, 720}, 5000, {1280, 720}},
        {"source narrower than the floor", {100, 50}, 100, {100, 50}},
        {"one pixel short", {1280, 720}, 1279, {1279, 719}},
        {"flat picture keeps a row", {10000, 2}, 1000, {1000, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(target_size(c.source, c.max_width), c.expected);
    }
}

TEST(BoxScale, AveragesEveryBoxAndRoundsDown) {
    struct Pixel {
        std::uint8_t red, green, blue, alpha;
    };
    struct Case {
        const char* name;
        std::size_t width;
        std::size_t height;
        std::vector<Pixel> pixels;
        Size target;
        std::vector<std::uint8_t> expected;
    };
    const Case cases[] = {
        // Columns [0, 1) and [1, 3), one row of boxes over both rows.
        {"uneven columns",
         3,
         2,
         {{10, 0, 255, 0}, {20, 1, 0, 9}, {31, 2, 100, 255}, {11, 0, 254, 1}, {40, 3, 0, 7}, {50, 4, 101, 255}},
         {2, 1},
         {10, 0, 254, 35, 2, 50}},
        // Rows [0, 2) and [2, 5).
        {"uneven rows",
         1,
         5,
         {{0, 9, 1, 0}, {1, 9, 1, 0}, {2, 9, 1, 0}, {3, 9, 1, 0}, {5, 8, 2, 0}},
         {1, 2},
         {0, 9, 1, 3, 8, 1}},
        // 1/49 is one of the counts whose floating-point reciprocal falls short.
        {"one colour keeps its value", 7, 7, std::vector<Pixel>(49, {1, 255, 7, 0}), {1, 1}, {1, 255, 7}},
        {"same size only reorders the channels",
         2,
         1,
         {{3, 2, 1, 0}, {6, 5, 4, 77}},
         {2, 1},
         {3, 2, 1, 6, 5, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bgra;
        for (const Pixel& p : c.pixels) bgra.insert(bgra.end(), {p.blue, p.green, p.red, p.alpha});
        const pipeline::CapturedFrame source{c.width, c.height, std::move(bgra)};
        EXPECT_EQ(box_scale_to_rgb(source, c.target), c.expected);
    }
}

TEST(TestPicture, HasTheFixedColours) {
    const pipeline::CapturedFrame picture = test_picture();
    ASSERT_EQ(picture.width, 1280u);
    ASSERT_EQ(picture.height, 720u);
    ASSERT_EQ(picture.bgra.size(), 1280u * 720u * 4u);
    struct Case {
        std::size_t x, y;
        std::array<std::uint8_t, 4> bgra;
    };
    const Case cases[] = {
        {0, 0, {0, 0, 90, 255}},         {1279, 719, {254, 254, 90, 255}}, {640, 360, {127, 127, 90, 255}},
        {150, 300, {40, 200, 255, 255}}, {100, 280, {40, 200, 255, 255}}, {259, 439, {40, 200, 255, 255}},
        {99, 280, {19, 99, 90, 255}},    {260, 439, {51, 155, 90, 255}},  {100, 279, {19, 98, 90, 255}},
        {259, 440, {51, 155, 90, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("pixel " + std::to_string(c.x) + "," + std::to_string(c.y));
        const std::uint8_t* px = picture.bgra.data() + (c.y * 1280 + c.x) * 4;
        EXPECT_EQ((std::array<std::uint8_t, 4>{px[0], px[1], px[2], px[3]}), c.bgra);
    }
}

pipeline::PipelineConfig with_test_pattern() {
    pipeline::PipelineConfig cfg;
    cfg.test_pattern = true;
    return cfg;
}

TEST(CaptureTestPattern, SizesFollowTheRequestedWidthWithoutTouchingTheScreen) {
    struct Case {
        std::uint64_t max_width;
        Size expected;
    };
    const Case cases[] = {{640, {640, 360}}, {100, {160, 90}}, {5000, {1280, 720}}, {1280, {1280, 720}}};
    FakeScreen screen;
    for (const auto& c : cases) {
        SCOPED_TRACE("max width " + std::to_string(c.max_width));
        const auto shot = capture(with_test_pattern(), c.max_width, 80, screen, Deadlines{});
        ASSERT_TRUE(shot) << shot.error().full();
        EXPECT_EQ((Size{shot->width, shot->height}), c.expected);
        EXPECT_EQ((Size{shot->src_width, shot->src_height}), (Size{1280, 720}));
        const Decoded decoded = decode(shot->jpeg);
        EXPECT_EQ((Size{std::uint32_t(decoded.width), std::uint32_t(decoded.height)}), c.expected);
    }
    EXPECT_EQ(screen.supported_calls, 0);
    EXPECT_EQ(screen.starts, 0);
    EXPECT_EQ(threads_named(kShotThread), 0);
}

TEST(CaptureTestPattern, QualityIsClampedAndDecidesChromaSubsampling) {
    struct Case {
        int requested;
        int encoded;
        bool subsampled;
    };
    const Case cases[] = {
        {0, 30, true},   {29, 30, true},   {30, 30, true},   {80, 80, true},   {89, 89, true},
        {90, 90, false}, {95, 95, false}, {96, 95, false}, {200, 95, false}, {255, 95, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("quality " + std::to_string(c.requested));
        EXPECT_EQ(jpeg_quality(std::uint8_t(c.requested)), c.encoded);
        const auto shot = capture(with_test_pattern(), 160, std::uint8_t(c.requested));
        ASSERT_TRUE(shot) << shot.error().full();
        const Layout layout = layout_of(shot->jpeg);
        EXPECT_TRUE(layout.baseline);
        EXPECT_EQ(layout.luma_table, scaled_luma_table(c.encoded));
        const int sampling = c.subsampled ? 2 : 1;
        EXPECT_EQ(layout.luma_sampling_h, sampling);
        EXPECT_EQ(layout.luma_sampling_v, sampling);
        EXPECT_EQ(decode(shot->jpeg).subsampling, c.subsampled ? TJSAMP_420 : TJSAMP_444);
    }
}

TEST(CaptureTestPattern, DecodesToTheTestPictureColours) {
    struct Case {
        const char* name;
        std::uint64_t max_width;
        std::uint8_t quality;
        int x, y;
        Rgb expected;
        int tolerance;
    };
    const Case cases[] = {
        {"square, unscaled", 1280, 95, 150, 300, {255, 200, 40}, 4},
        {"top left, unscaled", 1280, 95, 0, 0, {90, 0, 0}, 4},
        {"bottom right, unscaled", 1280, 95, 1279, 719, {90, 254, 254}, 4},
        {"centre, unscaled", 1280, 95, 640, 360, {90, 127, 127}, 4},
        {"square, halved", 640, 80, 90, 180, {255, 200, 40}, 8},
        {"top left, halved", 640, 80, 0, 0, {90, 0, 0}, 8},
        {"bottom right, halved", 640, 80, 639, 359, {90, 254, 254}, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto shot = capture(with_test_pattern(), c.max_width, c.quality);
        ASSERT_TRUE(shot) << shot.error().full();
        expect_near(decode(shot->jpeg).at(c.x, c.y), c.expected, c.tolerance);
    }
}

const Deadlines kQuick{5s, 50ms};

TEST(Grab, TakesTheFirstUsableFrameOnItsOwnThread) {
    FakeScreen screen;
    screen.script({solid_frame(15, 100, {1, 1, 1}), solid_frame(100, 15, {2, 2, 2}),
                   solid_frame(16, 16, {3, 3, 3}, 1), solid_frame(16, 16, {200, 100, 50}),
                   solid_frame(32, 32, {4, 4, 4})});
    const auto frame = grab(screen, kQuick);
    ASSERT_TRUE(frame) << frame.error().full();
    EXPECT_EQ(frame->width, 16u);
    EXPECT_EQ(frame->height, 16u);
    ASSERT_EQ(frame->bgra.size(), 16u * 16u * 4u);
    EXPECT_EQ((std::array<std::uint8_t, 4>{frame->bgra[0], frame->bgra[1], frame->bgra[2], frame->bgra[3]}),
              (std::array<std::uint8_t, 4>{50, 100, 200, 255}));

    EXPECT_EQ(screen.start_thread(), kShotThread);
    const platform::CaptureOptions options = screen.options().value();
    EXPECT_EQ(options.fps, 5u);
    EXPECT_TRUE(options.show_cursor);
    EXPECT_EQ(options.resolution, platform::Resolution::Native);
    EXPECT_TRUE(eventually([] { return threads_named(kShotThread) == 0; }));
}

TEST(Grab, ReportsEachFailureWithItsOwnText) {
    struct Case {
        const char* name;
        bool supported = true;
        bool permitted = true;
        bool grants = false;
        std::optional<veltor::Error> start_error;
        bool start_throws = false;
        std::vector<platform::BgraFrame> frames;
        std::optional<platform::StreamEnd> end;
        std::string expected;  // the full text; empty for success
        int permission_requests = 0;
    };
    const std::vector<platform::BgraFrame> too_small = {solid_frame(15, 15, {9, 9, 9}), solid_frame(15, 64, {9, 9, 9}),
                                                        solid_frame(64, 15, {9, 9, 9}),
                                                        solid_frame(64, 64, {9, 9, 9}, 4)};
    const Case cases[] = {
        {.name = "not supported", .supported = false,
         .expected = "screen capture is not supported on this platform"},
        {.name = "permission refused", .permitted = false,
         .expected = "Screen capture permission is not granted to this process. Let this user open the X display "
                     "in DISPLAY (see XAUTHORITY), then restart Veltora.",
         .permission_requests = 1},
        {.name = "permission granted on request", .permitted = false, .grants = true,
         .frames = {solid_frame(16, 16, {1, 2, 3})}, .expected = "", .permission_requests = 1},
        {.name = "capturer cannot be built",
         .start_error = platform::refused(platform::kNotSupported, veltor::Error("cannot open the X display :9")),
         .expected = "could not start screen capture: NotSupported: cannot open the X display :9"},
        {.name = "capturer faults", .start_throws = true, .expected = kCaptureFault},
        {.name = "stream ends before a frame", .end = platform::StreamEnd{veltor::Error("gone"), false},
         .expected = kNoFrame},
        {.name = "stream faults before a frame", .end = platform::StreamEnd{veltor::Error("boom"), true},
         .expected = kCaptureFault},
        {.name = "only unusable frames", .frames = too_small, .expected = kNoFrame},
        {.name = "nothing at all", .expected = kNoFrame},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeScreen screen;
        screen.is_supported = c.supported;
        screen.permitted = c.permitted;
        screen.grants_on_request = c.grants;
        screen.start_error = c.start_error;
        screen.start_throws = c.start_throws;
        screen.script(c.frames, c.end);
        const auto frame = grab(screen, kQuick);
        if (c.expected.empty()) {
            EXPECT_TRUE(frame) << frame.error().full();
        } else {
            ASSERT_FALSE(frame);
            EXPECT_EQ(frame.error().full(), c.expected);
        }
        EXPECT_EQ(screen.permission_requests, c.permission_requests);
        ASSERT_TRUE(eventually([] { return threads_named(kShotThread) == 0; }));
    }
}

TEST(Grab, CapturesRunOneAfterAnother) {
    FakeScreen screen;  // each capture waits for the frame the test delivers
    const Deadlines roomy{5s, 5s};
    const auto grab_red = [&] {
        const auto frame = grab(screen, roomy);
        return frame ? int(frame->bgra[2]) : -1;
    };
    auto first = std::async(std::launch::async, grab_red);
    ASSERT_TRUE(eventually([&] { return screen.starts == 1; }));
    auto second = std::async(std::launch::async, grab_red);
    auto third = std::async(std::launch::async, grab_red);
    EXPECT_FALSE(eventually([&] { return screen.starts > 1; }, 100ms));

    screen.deliver(solid_frame(20, 20, {1, 0, 0}));
    EXPECT_EQ(first.get(), 1);
    ASSERT_TRUE(eventually([&] { return screen.starts == 2; }));
    EXPECT_FALSE(eventually([&] { return screen.starts > 2; }, 100ms));

    screen.deliver(solid_frame(20, 20, {2, 0, 0}));
    ASSERT_TRUE(eventually([&] { return screen.starts == 3; }));
    screen.deliver(solid_frame(20, 20, {3, 0, 0}));
    const int later[] = {second.get(), third.get()};
    EXPECT_EQ(std::min(later[0], later[1]), 2);
    EXPECT_EQ(std::max(later[0], later[1]), 3);
    EXPECT_TRUE(eventually([] { return threads_named(kShotThread) == 0; }));
}

TEST(Grab, TimedOutCaptureThreadsDoNotPileUp) {
    FakeScreen screen;  // delivers nothing until told
    const Deadlines impatient{50ms, 60s};

    const auto first = grab(screen, impatient);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().full(), kTimedOut);
    ASSERT_TRUE(eventually([&] { return screen.starts == 1; }));
    EXPECT_EQ(threads_named(kShotThread), 1);

    // The abandoned thread still waits: the next caller starts no other.
    const auto second = grab(screen, impatient);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().full(), kTimedOut);
    EXPECT_EQ(screen.starts, 1);
    EXPECT_EQ(threads_named(kShotThread), 1);

    // A caller with time to spare outlasts the abandoned thread and captures
    // on its own; the abandoned thread's late frame goes to nobody.
    screen.script({solid_frame(20, 20, {0, 0, 222})});
    auto third = std::async(std::launch::async, [&] { return grab(screen, Deadlines{5s, 5s}); });
    EXPECT_FALSE(screen.deliver(solid_frame(20, 20, {111, 0, 0})));
    const auto frame = third.get();
    ASSERT_TRUE(frame) << frame.error().full();
    EXPECT_EQ(frame->bgra[0], 222);
    EXPECT_EQ(screen.starts, 2);
    EXPECT_TRUE(eventually([] { return threads_named(kShotThread) == 0; }));
}

TEST(Capture, ScalesACapturedFrameAndReportsItsSize) {
    FakeScreen screen;
    screen.script({solid_frame(2880, 1800, {10, 120, 230})});
    const auto shot = capture(pipeline::PipelineConfig{}, 1280, 80, screen, kQuick);
    ASSERT_TRUE(shot) << shot.error().full();
    EXPECT_EQ((Size{shot->width, shot->height}), (Size{1280, 800}));
    EXPECT_EQ((Size{shot->src_width, shot->src_height}), (Size{2880, 1800}));
    const Decoded decoded = decode(shot->jpeg);
    EXPECT_EQ(decoded.width, 1280);
    EXPECT_EQ(decoded.height, 800);
    expect_near(decoded.at(640, 400), {10, 120, 230}, 4);
    EXPECT_TRUE(eventually([] { return threads_named(kShotThread) == 0; }));
}

TEST(Capture, PassesOnCaptureAndEncoderFailures) {
    FakeScreen screen;
    screen.is_supported = false;
    const auto unsupported = capture(pipeline::PipelineConfig{}, 1568, 80, screen, kQuick);
    ASSERT_FALSE(unsupported);
    EXPECT_EQ(unsupported.error().full(), "screen capture is not supported on this platform");

    // Taller than a JPEG file can describe.
    screen.is_supported = true;
    screen.script({solid_frame(16, 70000, {1, 2, 3})});
    const auto too_tall = capture(pipeline::PipelineConfig{}, 1568, 80, screen, kQuick);
    ASSERT_FALSE(too_tall);
    const std::string prefix = "jpeg encode failed: ";
    EXPECT_EQ(too_tall.error().full().substr(0, prefix.size()), prefix);
    EXPECT_GT(too_tall.error().full().size(), prefix.size());
    EXPECT_TRUE(eventually([] { return threads_named(kShotThread) == 0; }));
}

class CaptureUnderXvfb : public ::testing::Test {
protected:
    static constexpr std::uint32_t kRed = 0xff0000;
    static constexpr std::uint32_t kBlue = 0x0000ff;
    static constexpr std::uint32_t kGreen = 0x00ff00;

    void SetUp() override {
        veltor_test::XPainter painter(xvfb_.display());
        painter.fill(0, 0, 320, 480, kRed);
        painter.fill(320, 0, 320, 480, kBlue);
        painter.fill(200, 100, 80, 80, kGreen);
        // The cursor is drawn into screenshots; keep it off the probed spots.
        painter.move_pointer(630, 470);
    }

    // -noreset: the painting must outlive the painter's connection.
    veltor_test::Xvfb xvfb_{{"640x480x24"}, {"-noreset"}};
    veltor_test::ScopedEnv display_{"DISPLAY", xvfb_.display()};
};

TEST_F(CaptureUnderXvfb, ShowsThePaintedColours) {
    struct Case {
        std::uint64_t max_width;
        Size expected;
        int scale;  // source pixels per output pixel along a side
    };
    const Case cases[] = {{640, {640, 480}, 1}, {320, {320, 240}, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE("max width " + std::to_string(c.max_width));
        const auto shot = capture(pipeline::PipelineConfig{}, c.max_width, 95);
        ASSERT_TRUE(shot) << shot.error().full();
        EXPECT_EQ((Size{shot->width, shot->height}), c.expected);
        EXPECT_EQ((Size{shot->src_width, shot->src_height}), (Size{640, 480}));
        const Decoded decoded = decode(shot->jpeg);
        expect_near(decoded.at(100 / c.scale, 300 / c.scale), {255, 0, 0}, 4);
        expect_near(decoded.at(500 / c.scale, 300 / c.scale), {0, 0, 255}, 4);
        expect_near(decoded.at(240 / c.scale, 140 / c.scale), {0, 255, 0}, 4);
    }
    EXPECT_TRUE(eventually([] { return threads_named(kShotThread) == 0; }));
}

TEST(CaptureWithoutDisplay, IsNotSupported) {
    veltor_test::ScopedEnv display("DISPLAY", std::nullopt);
    const auto shot = capture(pipeline::PipelineConfig{}, 1568, 80);
    ASSERT_FALSE(shot);
    EXPECT_EQ(shot.error().full(), "screen capture is not supported on this platform");
}

}  // namespace
}  // namespace veltor_agent::shot
