#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/screen_capture.hpp"
#include "platform/screen_changes.hpp"
#include "test_support.hpp"
#include "thread_probe.hpp"
#include "veltor_agent/session/pipeline.hpp"
#include "xvfb.hpp"

namespace veltor_agent::platform {
namespace {

using veltor_test::ScopedEnv;
using veltor_test::XPainter;
using veltor_test::Xvfb;

constexpr std::uint32_t kTopLeft = 0x102030;
constexpr std::uint32_t kTopRight = 0xc08040;
constexpr std::uint32_t kBottomLeft = 0x40c080;
constexpr std::uint32_t kBottomRight = 0x8040c0;
// On the odd-sized screen: the last column that an even crop keeps, and the
// last column and row that it drops.
constexpr std::uint32_t kLastKept = 0xff00ff;
constexpr std::uint32_t kDropped = 0x00ffff;

struct Screen {
    std::uint32_t width;
    std::uint32_t height;
};
constexpr Screen kScreens[] = {{1920, 1080}, {3840, 2160}, {1365, 767}};
constexpr int kOddScreen = 2;

std::uint32_t quadrant(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
    const bool left = x < width / 2;
    if (y < height / 2) return left ? kTopLeft : kTopRight;
    return left ? kBottomLeft : kBottomRight;
}

void paint_quadrants(XPainter& painter, std::uint32_t width, std::uint32_t height) {
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    painter.fill(0, 0, w / 2, h / 2, kTopLeft);
    painter.fill(w / 2, 0, w - w / 2, h / 2, kTopRight);
    painter.fill(0, h / 2, w / 2, h - h / 2, kBottomLeft);
    painter.fill(w / 2, h / 2, w - w / 2, h - h / 2, kBottomRight);
}

// A pixel as 0xRRGGBB. The alpha byte of a captured screen is not defined.
std::uint32_t pixel(const BgraFrame& frame, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = frame.bytes.data() + (std::size_t{y} * std::uint32_t(frame.width) + x) * 4;
    return std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

// Whether a pixel has the colour 0xRRGGBB within two steps per channel:
// libyuv's column filter weighs two neighbours by 127/128 in all, so a
// picture scaled by a ratio other than 2 or 4 comes out up to 1% darker.
::testing::AssertionResult close_to(std::uint32_t got, std::uint32_t rgb) {
    for (int shift = 0; shift < 24; shift += 8) {
        if (std::abs(int((got >> shift) & 0xff) - int((rgb >> shift) & 0xff)) > 2) {
            return ::testing::AssertionFailure() << std::hex << "pixel " << got << " is not close to " << rgb;
        }
    }
    return ::testing::AssertionSuccess();
}

// Starts a capture of `display`, takes its first frame and ends it, the way a
// screenshot does.
BgraFrame first_frame(const std::string& display, const CaptureOptions& options) {
    ScopedEnv env("DISPLAY", display);
    std::promise<BgraFrame> delivered;
    CaptureSink sink;
    sink.on_frame = [&](BgraFrame&& frame) {
        delivered.set_value(std::move(frame));
        return false;
    };
    auto stream = system_screen_capture().start(options, std::move(sink));
    if (!stream) throw std::runtime_error("capture did not start: " + stream.error().full());
    auto future = delivered.get_future();
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        throw std::runtime_error("no frame within 10 s");
    }
    return future.get();
}

CaptureOptions options_for(Resolution resolution, bool cursor = false) {
    CaptureOptions options;
    options.resolution = resolution;
    options.show_cursor = cursor;
    return options;
}

// One server with the three screens above, painted once for every test.
class X11Capture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // -noreset: the painting must outlive the painter's connection.
        server_ = new Xvfb({"1920x1080x24", "3840x2160x24", "1365x767x24"}, {"-noreset"});
        for (int s = 0; s < 3; ++s) {
            XPainter painter(server_->display(s));
            paint_quadrants(painter, kScreens[s].width, kScreens[s].height);
        }
        XPainter odd(server_->display(kOddScreen));
        odd.fill(1363, 0, 1, 767, kLastKept);
        odd.fill(1364, 0, 1, 767, kDropped);
        odd.fill(0, 766, 1365, 1, kDropped);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static Xvfb* server_;
};
Xvfb* X11Capture::server_ = nullptr;

TEST(OutputSize, FollowsTheDisplaysAspectRatioWithinItsSize) {
    struct Case {
        FrameSize display;
        Resolution resolution;
        FrameSize expected;
    };
    const Case cases[] = {
        {{1920, 1080}, Resolution::P1080, {1920, 1080}},
        {{3840, 2160}, Resolution::P1080, {1920, 1080}},
        {{2880, 1800}, Resolution::P1080, {1920, 1200}},
        {{2560, 1440}, Resolution::P720, {1280, 720}},
        {{1280, 800}, Resolution::P1440, {1280, 800}},     // never enlarged
        {{1080, 1920}, Resolution::P720, {1080, 1920}},    // portrait: only the width is capped
        {{1366, 768}, Resolution::P720, {1280, 718}},      // 719.6 rounds down, then to even
        {{5120, 2880}, Resolution::P1440, {2560, 1440}},
        {{5120, 2880}, Resolution::Native, {5120, 2880}},
        {{1365, 767}, Resolution::Native, {1364, 766}},
        {{0, 0}, Resolution::Native, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.display.width) + "x" + std::to_string(c.display.height));
        EXPECT_EQ(output_size(c.display, c.resolution), c.expected);
    }
}

TEST_F(X11Capture, DeliversTheRequestedSizeAsTightlyPackedRows) {
    struct Case {
        int screen;
        Resolution resolution;
        std::uint32_t width;
        std::uint32_t height;
    };
    const Case cases[] = {
        {0, Resolution::P1080, 1920, 1080}, {0, Resolution::P720, 1280, 720},  {0, Resolution::Native, 1920, 1080},
        {1, Resolution::P1080, 1920, 1080}, {1, Resolution::P1440, 2560, 1440}, {1, Resolution::Native, 3840, 2160},
        {2, Resolution::Native, 1364, 766}, {2, Resolution::P1080, 1364, 766},  {2, Resolution::P720, 1280, 718},
    };
    for (const auto& c : cases) {
        const Screen& screen = kScreens[c.screen];
        SCOPED_TRACE("screen " + std::to_string(c.screen) + " to " + std::to_string(c.width) + "x" +
                     std::to_string(c.height));
        const BgraFrame frame = first_frame(server_->display(c.screen), options_for(c.resolution));
        ASSERT_EQ(frame.width, static_cast<std::int32_t>(c.width));
        ASSERT_EQ(frame.height, static_cast<std::int32_t>(c.height));
        ASSERT_EQ(frame.bytes.size(), std::size_t{c.width} * c.height * 4);

        const bool cropped = c.width == (screen.width & ~1u) && c.height == (screen.height & ~1u);
        if (cropped) {
            // Every pixel where the screen has it: a row left with its padding
            // or a skipped stride would shift everything below it.
            for (std::uint32_t y = 0; y < c.height; ++y) {
                for (std::uint32_t x = 0; x < c.width; ++x) {
                    const std::uint32_t rgb = c.screen == kOddScreen && x == 1363
                                                  ? kLastKept
                                                  : quadrant(x, y, screen.width, screen.height);
                    ASSERT_EQ(pixel(frame, x, y), rgb) << "at " << x << "," << y;
                }
            }
            continue;
        }
        EXPECT_TRUE(close_to(pixel(frame, c.width / 4, c.height / 4), kTopLeft));
        EXPECT_TRUE(close_to(pixel(frame, c.width * 3 / 4, c.height / 4), kTopRight));
        EXPECT_TRUE(close_to(pixel(frame, c.width / 4, c.height * 3 / 4), kBottomLeft));
        EXPECT_TRUE(close_to(pixel(frame, c.width * 3 / 4, c.height * 3 / 4), kBottomRight));
    }
}

TEST_F(X11Capture, DrawsTheCursorOnlyAroundThePointerEvenAtTheScreensEdges) {
    const std::string display = server_->display(0);
    XPainter painter(display);
    struct Case {
        const char* name;
        int x;
        int y;
    };
    const Case cases[] = {{"centre", 700, 300}, {"top-left corner", 0, 0}, {"bottom-right corner", 1919, 1079}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        painter.move_pointer(c.x, c.y);
        const BgraFrame plain = first_frame(display, options_for(Resolution::Native, false));
        const BgraFrame with_cursor = first_frame(display, options_for(Resolution::Native, true));
        ASSERT_EQ(plain.bytes.size(), with_cursor.bytes.size());
        int changed = 0;
        for (std::uint32_t y = 0; y < 1080; ++y) {
            for (std::uint32_t x = 0; x < 1920; ++x) {
                if (pixel(plain, x, y) == pixel(with_cursor, x, y)) continue;
                ++changed;
                EXPECT_LT(std::abs(int(x) - c.x), 64) << "changed at " << x << "," << y;
                EXPECT_LT(std::abs(int(y) - c.y), 64) << "changed at " << x << "," << y;
            }
        }
        EXPECT_GT(changed, 0);
    }
}

struct Recorder {
    std::mutex mutex;
    std::condition_variable cv;
    int frames = 0;
    std::string thread_name;
    std::optional<StreamEnd> end;

    CaptureSink sink(int stop_after) {
        CaptureSink sink;
        sink.on_frame = [this, stop_after](BgraFrame&&) {
            char name[16] = {};
            ::pthread_getname_np(::pthread_self(), name, sizeof name);
            std::lock_guard lock(mutex);
            thread_name = name;
            ++frames;
            cv.notify_all();
            return frames < stop_after;
        };
        sink.on_end = [this](const StreamEnd& e) {
            std::lock_guard lock(mutex);
            end = e;
            cv.notify_all();
        };
        return sink;
    }

    template <typename Pred>
    bool wait(Pred pred) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(10), pred);
    }
};

TEST_F(X11Capture, DeliversOnItsOwnThreadUntilTheSinkDeclines) {
    ScopedEnv env("DISPLAY", server_->display(0));
    Recorder recorder;
    CaptureOptions options = options_for(Resolution::P720);
    options.fps = 100;
    auto stream = system_screen_capture().start(options, recorder.sink(3));
    ASSERT_TRUE(stream.ok()) << stream.error().full();
    ASSERT_TRUE(recorder.wait([&] { return recorder.frames >= 3; }));
    EXPECT_TRUE(veltor_test::eventually([] { return veltor_test::threads_named("veltor-capture") == 0; }));
    std::lock_guard lock(recorder.mutex);
    EXPECT_EQ(recorder.frames, 3);
    EXPECT_EQ(recorder.thread_name, "veltor-capture");
    EXPECT_FALSE(recorder.end.has_value());
}

TEST_F(X11Capture, StopEndsTheCaptureWithoutReportingAnEnd) {
    ScopedEnv env("DISPLAY", server_->display(0));
    Recorder recorder;
    CaptureOptions options = options_for(Resolution::P720);
    options.fps = 1;
    auto stream = system_screen_capture().start(options, recorder.sink(1000));
    ASSERT_TRUE(stream.ok()) << stream.error().full();
    ASSERT_TRUE(recorder.wait([&] { return recorder.frames >= 1; }));
    // At one frame per second the thread is waiting for its next frame: stop
    // must wake it rather than wait out the interval.
    const auto before = std::chrono::steady_clock::now();
    (*stream)->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
    EXPECT_EQ(veltor_test::threads_named("veltor-capture"), 0);
    std::lock_guard lock(recorder.mutex);
    EXPECT_FALSE(recorder.end.has_value());
}

TEST_F(X11Capture, CapturesAtOnceWhenAskedRatherThanAtItsOwnPace) {
    ScopedEnv env("DISPLAY", server_->display(0));
    Recorder recorder;
    CaptureOptions options = options_for(Resolution::P720);
    options.fps = 1;
    auto stream = system_screen_capture().start(options, recorder.sink(1000));
    ASSERT_TRUE(stream.ok()) << stream.error().full();
    ASSERT_TRUE(recorder.wait([&] { return recorder.frames >= 1; }));
    // At one frame per second the next frame is a second away unless asked for.
    for (int asked = 1; asked <= 3; ++asked) {
        const auto before = std::chrono::steady_clock::now();
        EXPECT_TRUE((*stream)->capture_now());
        ASSERT_TRUE(recorder.wait([&] { return recorder.frames >= 1 + asked; }));
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500)) << asked;
    }
}

// A still screen that changes is captured at once, and that frame is marked
// prompt; a change right after a frame that already showed one waits for
// the next frame's turn, so that a busy screen is not captured faster than
// asked. A server without DAMAGE gives every frame at its turn.
TEST(X11CaptureChanges, CapturesAChangeOfAStillScreenAtOnceButABusyScreenAtItsPace) {
    constexpr std::uint32_t kFirst = 0x20a040;
    constexpr std::uint32_t kSecond = 0xe0c010;
    constexpr std::uint32_t kThird = 0x3050f0;
    struct Case {
        const char* name;
        std::vector<std::string> server_options;
        bool prompt;
    };
    const Case cases[] = {
        {"with DAMAGE", {"-noreset"}, true},
        {"without DAMAGE", {"-noreset", "-extension", "DAMAGE"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Xvfb server({"640x480x24"}, c.server_options);
        XPainter painter(server.display());
        painter.fill(0, 0, 640, 480, 0);
        ScopedEnv env("DISPLAY", server.display());

        struct Seen {
            bool prompt;
            std::uint32_t colour;
        };
        std::mutex mutex;
        std::condition_variable arrived;
        std::vector<Seen> seen;
        CaptureSink sink;
        sink.on_frame = [&](BgraFrame&& frame) {
            std::lock_guard lock(mutex);
            seen.push_back({frame.prompt, pixel(frame, 8, 8)});
            arrived.notify_all();
            return true;
        };
        // The first frame of a colour, once it has come.
        const auto first_showing = [&](std::uint32_t colour) -> std::optional<Seen> {
            std::unique_lock lock(mutex);
            std::optional<Seen> found;
            arrived.wait_for(lock, std::chrono::seconds(10), [&] {
                for (const Seen& s : seen) {
                    if (s.colour == colour) {
                        found = s;
                        return true;
                    }
                }
                return false;
            });
            return found;
        };
        CaptureOptions options = options_for(Resolution::Native);
        // A frame's turn comes once a second, or when asked for.
        options.fps = 1;
        auto stream = system_screen_capture().start(options, std::move(sink));
        ASSERT_TRUE(stream.ok()) << stream.error().full();
        ASSERT_TRUE(first_showing(0).has_value());

        painter.fill(0, 0, 64, 64, kFirst);
        const auto first = first_showing(kFirst);
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->prompt, c.prompt);

        // The frame before showed a change: this one waits for its turn.
        painter.fill(0, 0, 64, 64, kSecond);
        EXPECT_TRUE((*stream)->capture_now());
        const auto second = first_showing(kSecond);
        ASSERT_TRUE(second.has_value());
        EXPECT_FALSE(second->prompt);

        // One more frame with nothing changed, and the screen is still again.
        std::size_t before = 0;
        {
            std::lock_guard lock(mutex);
            before = seen.size();
        }
        EXPECT_TRUE((*stream)->capture_now());
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() > before; }));
        }
        painter.fill(0, 0, 64, 64, kThird);
        const auto third = first_showing(kThird);
        ASSERT_TRUE(third.has_value());
        EXPECT_EQ(third->prompt, c.prompt);
        (*stream)->stop();
    }
}

// When a change is captured, from the order of the server's damage reports
// and the frames' reads: '[' a read begins, ']' it ends, 'd' damage is told.
// The first read takes the server's report of the whole screen.
TEST(X11CaptureChanges, AChangeIsCapturedAtOnceUnlessTheFrameBeforeShowedOne) {
    const struct {
        const char* name;
        const char* steps;
        bool at_once;
    } cases[] = {
        {"nothing changed", "[d] []", false},
        {"a still screen changes", "[d] [] d", true},
        {"a still screen changes while a frame is read", "[d] [d]", true},
        {"a change follows a frame that showed one", "[d] d[] d", false},
        {"a change comes while a frame that shows one is read", "[d] d[d]", false},
        {"a busy screen is still for a frame, then changes", "[d] d[] [] d", true},
        {"the change a prompt frame read was told", "[d] [d] []", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScreenChanges changes;
        for (const char* step = c.steps; *step != '\0'; ++step) {
            if (*step == '[') changes.read_begins();
            if (*step == ']') changes.read_ends();
            if (*step == 'd') changes.damaged();
        }
        EXPECT_EQ(changes.capture_at_once(), c.at_once);
    }
}

// A frame's memory is brought up to date by reading only the rows that
// changed since it was last read. Whatever changes where, however the memory
// goes round between frames held and frames let go, and wherever the cursor
// moves, a frame read after the screen last changed must show all of it as
// it is. (A frame read while the screen changes may show that change in
// part, as the rows it reads are chosen before it reads them.)
TEST(X11CaptureChanges, EveryFrameShowsTheWholeScreenWhilePartsOfItChange) {
    constexpr int kWidth = 640;
    constexpr int kHeight = 480;
    // Pixels this close to the pointer may show the cursor.
    constexpr int kCursorReach = 64;
    struct Case {
        const char* name;
        std::vector<std::string> server_options;
    };
    const Case cases[] = {
        {"with DAMAGE", {"-noreset"}},
        // DAMAGE tells that the screen changed but, without XFixes regions,
        // not where.
        {"with DAMAGE but without XFixes", {"-noreset", "-extension", "XFIXES"}},
        {"without DAMAGE", {"-noreset", "-extension", "DAMAGE"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Xvfb server({"640x480x24"}, c.server_options);
        XPainter painter(server.display());
        std::vector<std::uint32_t> screen(std::size_t{kWidth} * kHeight, 0);
        painter.fill(0, 0, kWidth, kHeight, 0);
        const auto paint = [&](int x, int y, int width, int height, std::uint32_t rgb) {
            width = std::min(width, kWidth - x);
            height = std::min(height, kHeight - y);
            painter.fill(x, y, width, height, rgb);
            for (int row = y; row < y + height; ++row) {
                std::fill_n(screen.begin() + std::ptrdiff_t{row} * kWidth + x, width, rgb);
            }
        };
        ScopedEnv env("DISPLAY", server.display());

        // The frame after the first that shows the marker painted last (read
        // wholly after the screen last changed), and the two newest frames,
        // held so that later frames go to other memory.
        std::mutex mutex;
        std::condition_variable arrived;
        std::uint32_t marker = 0;
        bool marker_seen = false;
        std::optional<BgraFrame> showing;
        std::deque<BgraFrame> held;
        CaptureSink sink;
        sink.on_frame = [&](BgraFrame&& frame) {
            std::lock_guard lock(mutex);
            if (marker_seen && !showing) showing = frame;
            if (pixel(frame, 0, 0) == marker) marker_seen = true;
            held.push_back(std::move(frame));
            if (held.size() > 2) held.pop_front();
            arrived.notify_all();
            return true;
        };
        CaptureOptions options = options_for(Resolution::Native, true);
        options.fps = 200;
        auto stream = system_screen_capture().start(options, std::move(sink));
        ASSERT_TRUE(stream.ok()) << stream.error().full();

        std::mt19937 random(7);
        const auto between = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
        for (int step = 1; step <= 30; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            // Rectangles below the marker's rows, anywhere else.
            for (int n = between(1, 3); n > 0; --n) {
                paint(between(0, kWidth - 1), between(8, kHeight - 1), between(1, 200), between(1, 60),
                      static_cast<std::uint32_t>(between(0, 0xffffff)));
            }
            const int pointer_x = between(100, kWidth - 1);
            const int pointer_y = between(100, kHeight - 1);
            painter.move_pointer(pointer_x, pointer_y);
            {
                std::lock_guard lock(mutex);
                marker = 0x102030 + static_cast<std::uint32_t>(step) * 0x010203;
                marker_seen = false;
                showing.reset();
            }
            paint(0, 0, 4, 4, marker);
            std::unique_lock lock(mutex);
            ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(10), [&] { return showing.has_value(); }));
            int wrong = 0;
            std::string first_wrong;
            for (int y = 0; y < kHeight; ++y) {
                for (int x = 0; x < kWidth; ++x) {
                    if (std::abs(x - pointer_x) < kCursorReach && std::abs(y - pointer_y) < kCursorReach) continue;
                    const std::uint32_t want = screen[std::size_t(y) * kWidth + x];
                    const std::uint32_t got = pixel(*showing, std::uint32_t(x), std::uint32_t(y));
                    if (got == want) continue;
                    if (wrong++ == 0) {
                        std::ostringstream where;
                        where << std::hex << "at " << std::dec << x << "," << y << std::hex << ": " << got
                              << " instead of " << want;
                        first_wrong = where.str();
                    }
                }
            }
            ASSERT_EQ(wrong, 0) << first_wrong;
        }
        (*stream)->stop();
    }
}

// Frames are handed on in the capture's own memory, used again for later
// frames: a frame that is still held must keep its picture however many
// frames come after it.
TEST(X11CaptureMemory, AHeldFrameKeepsItsPictureWhileLaterFramesAreCaptured) {
    constexpr std::uint32_t kBefore = 0xd02010;
    constexpr std::uint32_t kAfter = 0x1030e0;
    struct Case {
        const char* name;
        std::vector<std::string> server_options;
        Resolution resolution;
    };
    const Case cases[] = {
        {"shared memory, cut to size", {"-noreset"}, Resolution::Native},
        {"shared memory, scaled", {"-noreset"}, Resolution::P720},
        {"plain reads", {"-noreset", "-extension", "MIT-SHM"}, Resolution::Native},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Xvfb server({"1600x900x24"}, c.server_options);
        XPainter painter(server.display());
        painter.fill(0, 0, 1600, 900, kBefore);
        ScopedEnv env("DISPLAY", server.display());

        std::mutex mutex;
        std::condition_variable arrived;
        std::vector<BgraFrame> held;
        int later = 0;
        CaptureSink sink;
        sink.on_frame = [&](BgraFrame&& frame) {
            std::lock_guard lock(mutex);
            if (held.size() < 2) {
                held.push_back(std::move(frame));
            } else if (close_to(pixel(frame, 0, 0), kAfter)) {
                ++later;
            }
            arrived.notify_all();
            return true;
        };
        CaptureOptions options = options_for(c.resolution);
        options.fps = 200;
        auto stream = system_screen_capture().start(options, std::move(sink));
        ASSERT_TRUE(stream.ok()) << stream.error().full();
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(10), [&] { return held.size() == 2; }));
        }
        painter.fill(0, 0, 1600, 900, kAfter);
        {
            // More frames than the capture keeps memory for.
            std::unique_lock lock(mutex);
            ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(10), [&] { return later >= 12; }));
        }
        (*stream)->stop();
        stream->reset();
        for (const BgraFrame& frame : held) {
            for (std::uint32_t y = 0; y < std::uint32_t(frame.height); y += 7) {
                for (std::uint32_t x = 0; x < std::uint32_t(frame.width); x += 5) {
                    ASSERT_TRUE(close_to(pixel(frame, x, y), kBefore)) << "at " << x << "," << y;
                }
            }
        }
    }
}

// A server without MIT-SHM and XFixes, as a remote or containerised X server
// may be: pixels come through plain GetImage and the cursor is left out.
TEST(X11CaptureWithoutExtensions, ReadsThePictureAndEndsQuietlyWhenTheServerDies) {
    Xvfb server({"640x480x24"}, {"-noreset", "-extension", "MIT-SHM", "-extension", "XFIXES"});
    {
        XPainter painter(server.display());
        paint_quadrants(painter, 640, 480);
    }
    const BgraFrame frame = first_frame(server.display(), options_for(Resolution::Native, true));
    ASSERT_EQ(frame.width, 640);
    ASSERT_EQ(frame.height, 480);
    for (std::uint32_t y = 0; y < 480; ++y) {
        for (std::uint32_t x = 0; x < 640; ++x) ASSERT_EQ(pixel(frame, x, y), quadrant(x, y, 640, 480));
    }

    ScopedEnv env("DISPLAY", server.display());
    Recorder recorder;
    auto stream = system_screen_capture().start(options_for(Resolution::Native), recorder.sink(1'000'000));
    ASSERT_TRUE(stream.ok()) << stream.error().full();
    ASSERT_TRUE(recorder.wait([&] { return recorder.frames >= 1; }));
    server.kill();
    ASSERT_TRUE(recorder.wait([&] { return recorder.end.has_value(); }));
    std::lock_guard lock(recorder.mutex);
    EXPECT_FALSE(recorder.end->fault);
    EXPECT_NE(recorder.end->reason.message().find("lost the connection"), std::string::npos);
}

TEST(X11CaptureWithoutDisplay, IsNotSupported) {
    const std::optional<std::string> displays[] = {std::nullopt, "", "not a display", ":0.77"};
    for (const auto& display : displays) {
        SCOPED_TRACE(display.value_or("(unset)"));
        ScopedEnv env("DISPLAY", display);
        EXPECT_FALSE(system_screen_capture().supported());
        EXPECT_FALSE(pipeline::screen_permission_granted());
        EXPECT_FALSE(pipeline::request_screen_permission());
        auto stream = system_screen_capture().start(CaptureOptions{}, CaptureSink{});
        ASSERT_FALSE(stream.ok());
        EXPECT_EQ(stream.error().message(), kNotSupported);
        EXPECT_EQ(stream.error().code(), kNotSupported);
    }
}

TEST_F(X11Capture, ScreenPermissionFollowsTheDisplay) {
    ScopedEnv env("DISPLAY", server_->display(0));
    EXPECT_TRUE(system_screen_capture().supported());
    EXPECT_TRUE(pipeline::screen_permission_granted());
    EXPECT_TRUE(pipeline::request_screen_permission());
}

}  // namespace
}  // namespace veltor_agent::platform
