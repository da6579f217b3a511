#include "veltor_agent/session/pipeline.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/h264_support.hpp"
#include "agent/session/fake_screen.hpp"
#include "log_capture.hpp"
#include "platform/screen_capture.hpp"
#include "test_support.hpp"
#include "thread_probe.hpp"
#include "veltor/env.hpp"
#include "veltor/log.hpp"
#include "xvfb.hpp"

extern char** environ;

namespace veltor_agent::pipeline {
namespace {

using veltor_test::eventually;
using veltor_test::FakeScreen;
using veltor_test::LogCapture;
using veltor_test::ScopedEnv;
using veltor_test::threads_named;

// Linux keeps 15 bytes of a thread name.
constexpr const char* kTestPatternThread = "veltor-testpatt";

TEST(EnvU32, AcceptsPlainDecimalDigitsOnly) {
    constexpr std::uint32_t kFallback = 77;
    const std::optional<std::string> texts[] = {
        std::nullopt, "25", "+25", "007", "4294967295", "0",
        "25 ", " 25", "", "+", "++5", "-1", "-0", "4294967296", "0x10", "2.5", "\xff",
    };
    const std::uint32_t expected[] = {
        kFallback, 25, 25, 7, 4294967295u, 0,
        kFallback, kFallback, kFallback, kFallback, kFallback, kFallback, kFallback, kFallback, kFallback, kFallback,
        kFallback,
    };
    static_assert(std::size(texts) == std::size(expected));
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        SCOPED_TRACE("\"" + texts[i].value_or("(unset)") + "\"");
        ScopedEnv env("VELTORA_TEST_NUMBER", texts[i]);
        EXPECT_EQ(env_u32("VELTORA_TEST_NUMBER", kFallback), expected[i]);
    }
}

TEST(PipelineConfigFromEnv, ReadsResolutionFrameRateAndBitrate) {
    struct Case {
        const char* name;
        std::optional<std::string> res;
        std::optional<std::string> fps;
        std::optional<std::string> kbps;
        PipelineConfig expected;
    };
    const Case cases[] = {
        {"defaults", {}, {}, {}, {30, 6'000'000, Resolution::P1080, false}},
        {"720", "720", {}, {}, {30, 6'000'000, Resolution::P720, false}},
        {"1440", "1440", {}, {}, {30, 6'000'000, Resolution::P1440, false}},
        {"native", "native", {}, {}, {30, 6'000'000, Resolution::Native, false}},
        {"1080 itself", "1080", {}, {}, {30, 6'000'000, Resolution::P1080, false}},
        {"capitals", "NATIVE", {}, {}, {30, 6'000'000, Resolution::P1080, false}},
        {"leading space", " 720", {}, {}, {30, 6'000'000, Resolution::P1080, false}},
        {"suffix", "720p", {}, {}, {30, 6'000'000, Resolution::P1080, false}},
        {"not UTF-8", "\xff", {}, {}, {30, 6'000'000, Resolution::P1080, false}},
        {"fps with plus", {}, "+25", {}, {25, 6'000'000, Resolution::P1080, false}},
        {"fps with trailing space", {}, "25 ", {}, {30, 6'000'000, Resolution::P1080, false}},
        {"fps 0 would divide by zero", {}, "0", {}, {1, 6'000'000, Resolution::P1080, false}},
        {"fps 1", {}, "1", {}, {1, 6'000'000, Resolution::P1080, false}},
        {"fps at the bound", {}, "1000", {}, {1000, 6'000'000, Resolution::P1080, false}},
        {"fps above the bound", {}, "1001", {}, {1000, 6'000'000, Resolution::P1080, false}},
        {"fps of 32 bits", {}, "4294967295", {}, {1000, 6'000'000, Resolution::P1080, false}},
        {"fps beyond 32 bits", {}, "4294967296", {}, {30, 6'000'000, Resolution::P1080, false}},
        {"kbps", {}, {}, "2500", {30, 2'500'000, Resolution::P1080, false}},
        {"kbps letters", {}, {}, "fast", {30, 6'000'000, Resolution::P1080, false}},
        {"kbps largest that fits", {}, {}, "4294967", {30, 4'294'967'000u, Resolution::P1080, false}},
        {"kbps overflowing times 1000", {}, {}, "4294968", {30, 4'294'967'295u, Resolution::P1080, false}},
        {"kbps of 32 bits", {}, {}, "4294967295", {30, 4'294'967'295u, Resolution::P1080, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv res("VELTORA_RES", c.res);
        ScopedEnv fps("VELTORA_FPS", c.fps);
        ScopedEnv kbps("VELTORA_BITRATE_KBPS", c.kbps);
        const PipelineConfig cfg = PipelineConfig::from_env();
        EXPECT_EQ(cfg.resolution, c.expected.resolution);
        EXPECT_EQ(cfg.fps, c.expected.fps);
        EXPECT_EQ(cfg.bitrate_bps, c.expected.bitrate_bps);
    }
}

// Run by the test below in a child process with a command line of its making;
// run by itself, the test binary has no "--test-pattern" on its command line.
TEST(PipelineConfigFromEnvChild, SeesTheSwitchOnItsOwnCommandLine) {
    EXPECT_EQ(PipelineConfig::from_env().test_pattern, veltor::env::bytes("VELTORA_TEST_EXPECT_PATTERN") == "1");
}

// Runs this test binary again as `argv` (program path first) for the test
// above only; its exit status.
int run_child(std::vector<std::string> argv, bool expect_pattern) {
    ScopedEnv expect("VELTORA_TEST_EXPECT_PATTERN", expect_pattern ? "1" : "0");
    argv.insert(argv.begin() + 1, "--gtest_filter=PipelineConfigFromEnvChild.*");
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot run the test binary again");
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PipelineConfigFromEnv, TurnsTheTestPatternOnOnlyForTheExactSwitch) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        bool expected;
    };
    const Case cases[] = {
        {"switch", {"agent_pipeline_test", "--test-pattern"}, true},
        {"switch among others", {"agent_pipeline_test", "-v", "--test-pattern", "x"}, true},
        {"as the program path", {"--test-pattern"}, true},
        {"with a value", {"agent_pipeline_test", "--test-pattern=on"}, false},
        {"capitals", {"agent_pipeline_test", "--TEST-PATTERN"}, false},
        {"inside another argument", {"agent_pipeline_test", "x--test-pattern"}, false},
        {"after an argument that is not UTF-8", {"agent_pipeline_test", "\xff\xfe", "--test-pattern"}, true},
        {"absent", {"agent_pipeline_test"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_child(c.argv, c.expected), 0);
    }
}

// A pixel as {blue, green, red, alpha}.
std::array<int, 4> pixel_at(const CapturedFrame& frame, std::size_t x, std::size_t y) {
    const std::uint8_t* p = frame.bgra.data() + (y * frame.width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

bool in_bar(const CapturedFrame& frame, std::size_t x, std::size_t y) {
    return pixel_at(frame, x, y) == std::array<int, 4>{40, 200, 255, 255};
}

std::size_t bar_left(const CapturedFrame& frame) {
    std::size_t x = 0;
    while (x < frame.width && !in_bar(frame, x, 300)) ++x;
    return x;
}

TEST(TestPattern, DrawsTheGradientAndTheMovingBar) {
    struct Case {
        float seconds;
        int red;
        std::size_t bar_left;
    };
    const Case cases[] = {
        {0.0f, 0, 0},
        {1.0f, 40, 240},
        {5.0f, 200, 80},       // the bar has wrapped after 1120 pixels
        {7.0f, 25, 560},       // red wraps at 255
        {1e30f, 0, 575},       // saturated: 4294967295 % 255 and 2^64-1 % 1120
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        const CapturedFrame frame = draw_test_pattern(c.seconds);
        ASSERT_EQ(frame.width, 1280u);
        ASSERT_EQ(frame.height, 720u);
        ASSERT_EQ(frame.bgra.size(), 1280u * 720 * 4);
        EXPECT_EQ(pixel_at(frame, 0, 0), (std::array<int, 4>{0, 0, c.red, 255}));
        EXPECT_EQ(pixel_at(frame, 1279, 719), (std::array<int, 4>{254, 254, c.red, 255}));
        EXPECT_EQ(pixel_at(frame, 640, 100), (std::array<int, 4>{127, 35, c.red, 255}));
        for (std::size_t y : {280u, 439u}) {
            EXPECT_TRUE(in_bar(frame, c.bar_left, y));
            EXPECT_TRUE(in_bar(frame, c.bar_left + 159, y));
            EXPECT_FALSE(in_bar(frame, c.bar_left + 160, y));
            if (c.bar_left > 0) {
                EXPECT_FALSE(in_bar(frame, c.bar_left - 1, y));
            }
        }
        EXPECT_FALSE(in_bar(frame, c.bar_left, 279));
        EXPECT_FALSE(in_bar(frame, c.bar_left, 440));
    }
}

TEST(FrameSlot, KeepsTheNewestFrameForEveryReader) {
    FrameSlot slot;
    EXPECT_EQ(slot.latest(), nullptr);
    auto first = std::make_shared<const CapturedFrame>(CapturedFrame{16, 16, {}});
    auto second = std::make_shared<const CapturedFrame>(CapturedFrame{32, 32, {}});
    slot.publish(first);
    EXPECT_EQ(slot.latest(), first);
    slot.publish(second);
    EXPECT_EQ(slot.latest(), second);
    EXPECT_EQ(slot.latest(), second);
}

// A frame that shows a trial's change may be replaced before the encoder takes
// it; the newer frame shows the change too and takes the trial on, once.
TEST(FrameSlot, AFrameReplacedUntakenHandsItsTrialOn) {
    const auto frame = [](std::uint64_t trial) {
        return std::make_shared<const CapturedFrame>(CapturedFrame{16, 16, {}, trial});
    };
    const struct {
        const char* name;
        std::uint64_t first;
        bool taken;
        std::uint64_t second;
        std::uint64_t seen;
    } cases[] = {
        {"replaced before it was taken", 4, false, 0, 4},
        {"taken, then replaced", 4, true, 0, 0},
        {"replaced by a newer trial", 4, false, 5, 5},
        {"no trial", 0, false, 0, 0},
    };
    for (const auto& c : cases) {
        FrameSlot slot;
        slot.publish(frame(c.first));
        if (c.taken) (void)slot.latest();
        slot.publish(frame(c.second));
        EXPECT_EQ(slot.latest()->trial, c.seen) << c.name;
    }
}

struct Producer {
    std::shared_ptr<FrameSlot> slot = std::make_shared<FrameSlot>();
    std::shared_ptr<StopFlag> stop = std::make_shared<StopFlag>();
};

PipelineConfig test_pattern_at(std::uint32_t fps) {
    PipelineConfig cfg;
    cfg.test_pattern = true;
    cfg.fps = fps;
    return cfg;
}

TEST(TestPatternProducer, PublishesMovingPicturesUntilDestroyed) {
    Producer p;
    auto producer = FrameProducer::start(test_pattern_at(100), p.slot, p.stop);
    ASSERT_TRUE(producer.ok()) << producer.error().full();
    ASSERT_TRUE(eventually([&] { return p.slot->latest() != nullptr; }));
    const auto first = p.slot->latest();
    EXPECT_EQ(first->width, 1280u);
    EXPECT_EQ(first->height, 720u);
    EXPECT_EQ(threads_named(kTestPatternThread), 1);
    // The bar moves 240 pixels a second: a later picture has it elsewhere.
    EXPECT_TRUE(eventually([&] { return bar_left(*p.slot->latest()) != bar_left(*first); }));

    producer->reset();
    EXPECT_TRUE(p.stop->is_set());
    EXPECT_EQ(threads_named(kTestPatternThread), 0);
}

TEST(TestPatternProducer, EndsWhenTheStopFlagIsSetElsewhere) {
    for (std::uint32_t fps : {0u, 1u, 30u}) {
        SCOPED_TRACE(fps);
        Producer p;
        auto producer = FrameProducer::start(test_pattern_at(fps), p.slot, p.stop);
        ASSERT_TRUE(producer.ok()) << producer.error().full();
        ASSERT_TRUE(eventually([&] { return p.slot->latest() != nullptr; }));
        // As the encode thread does when its loop ends. At 1 fps the thread is
        // in its one-second pause and must wake from it.
        p.stop->set();
        EXPECT_TRUE(eventually([] { return threads_named(kTestPatternThread) == 0; },
                               std::chrono::milliseconds(500)));
    }
}

TEST(CaptureProducer, ReportsWhyCaptureCouldNotStart) {
    struct Case {
        const char* name;
        void (*arrange)(FakeScreen&);
        std::string message;
        std::string full;
        std::string code = {};
    };
    const std::string permission_text =
        "Screen capture permission not granted. Let this user open the X display in DISPLAY (see XAUTHORITY), "
        "then restart the agent.";
    const Case cases[] = {
        {"unsupported", [](FakeScreen& s) { s.is_supported = false; },
         "screen capture not supported on this platform", "screen capture not supported on this platform"},
        {"permission refused", [](FakeScreen& s) { s.permitted = false; }, permission_text, permission_text},
        {"not supported by the component",
         [](FakeScreen& s) {
             s.start_error = platform::refused(platform::kNotSupported, veltor::Error("no X display"));
         },
         "capturer build failed: NotSupported", "capturer build failed: NotSupported: no X display", "NotSupported"},
        {"not permitted by the component",
         [](FakeScreen& s) { s.start_error = platform::refused(platform::kPermissionNotGranted); },
         "capturer build failed: PermissionNotGranted", "capturer build failed: PermissionNotGranted",
         "PermissionNotGranted"},
        {"a text that only reads like a reason",
         [](FakeScreen& s) { s.start_error = veltor::Error(std::string(platform::kNotSupported)); }, "NotSupported",
         "NotSupported"},
        {"thread not started",
         [](FakeScreen& s) { s.start_error = veltor::Error("Resource temporarily unavailable"); },
         "Resource temporarily unavailable", "Resource temporarily unavailable"},
        {"fault", [](FakeScreen& s) { s.start_throws = true; }, "screen capture crashed: boom",
         "screen capture crashed: boom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        FakeScreen screen;
        c.arrange(screen);
        Producer p;
        auto producer = FrameProducer::start(PipelineConfig{}, p.slot, p.stop, screen);
        ASSERT_FALSE(producer.ok());
        EXPECT_EQ(producer.error().message(), c.message);
        EXPECT_EQ(producer.error().full(), c.full);
        EXPECT_EQ(producer.error().code(), c.code);
        EXPECT_EQ(log.text().find("capture thread panicked: boom") != std::string::npos, screen.start_throws);
    }
}

TEST(CaptureProducer, StartsWithThePipelineSettingsOnceAskedPermissionIsGranted) {
    FakeScreen screen;
    screen.permitted = false;
    screen.grants_on_request = true;
    PipelineConfig cfg;
    cfg.fps = 0;
    cfg.resolution = Resolution::P1440;
    Producer p;
    auto producer = FrameProducer::start(cfg, p.slot, p.stop, screen);
    ASSERT_TRUE(producer.ok()) << producer.error().full();
    EXPECT_GT(screen.permission_requests, 0);
    ASSERT_TRUE(screen.options().has_value());
    EXPECT_EQ(screen.options()->fps, 1u);
    EXPECT_TRUE(screen.options()->show_cursor);
    EXPECT_EQ(screen.options()->resolution, platform::Resolution::P1440);
}

TEST(CaptureProducer, AsksTheCaptureForTheConfiguredSize) {
    const std::pair<Resolution, platform::Resolution> cases[] = {
        {Resolution::P720, platform::Resolution::P720},
        {Resolution::P1080, platform::Resolution::P1080},
        {Resolution::P1440, platform::Resolution::P1440},
        {Resolution::Native, platform::Resolution::Native},
    };
    for (const auto& [configured, captured] : cases) {
        FakeScreen screen;
        PipelineConfig cfg;
        cfg.resolution = configured;
        Producer p;
        auto producer = FrameProducer::start(cfg, p.slot, p.stop, screen);
        ASSERT_TRUE(producer.ok()) << producer.error().full();
        ASSERT_TRUE(screen.options().has_value());
        EXPECT_EQ(screen.options()->resolution, captured) << static_cast<int>(configured);
    }
}

platform::BgraFrame frame_of(std::int32_t width, std::int32_t height, std::size_t bytes, std::uint8_t fill = 7) {
    return {width, height, std::vector<std::uint8_t>(bytes, fill)};
}

TEST(CaptureProducer, PublishesOnlyWholeFramesOfAtLeast16By16) {
    struct Case {
        const char* name;
        std::int32_t width;
        std::int32_t height;
        std::size_t bytes;
        bool published;
    };
    const Case cases[] = {
        {"16 x 16", 16, 16, 16 * 16 * 4, true},
        {"trailing bytes", 16, 16, 16 * 16 * 4 + 64, true},
        {"15 wide", 15, 16, 15 * 16 * 4, false},
        {"15 high", 16, 15, 16 * 15 * 4, false},
        {"one byte short", 16, 16, 16 * 16 * 4 - 1, false},
        {"negative", -16, -16, 16 * 16 * 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeScreen screen;
        Producer p;
        auto producer = FrameProducer::start(PipelineConfig{}, p.slot, p.stop, screen);
        ASSERT_TRUE(producer.ok()) << producer.error().full();
        EXPECT_TRUE(screen.deliver(frame_of(c.width, c.height, c.bytes)));
        const auto latest = p.slot->latest();
        ASSERT_EQ(latest != nullptr, c.published);
        if (!latest) continue;
        EXPECT_EQ(latest->width, std::size_t(c.width));
        EXPECT_EQ(latest->height, std::size_t(c.height));
        EXPECT_EQ(std::vector<std::uint8_t>(latest->bgra.begin(), latest->bgra.end()), std::vector<std::uint8_t>(c.bytes, 7));
    }
}

TEST(CaptureProducer, DropsASmallFrameButKeepsThePreviousOne) {
    FakeScreen screen;
    Producer p;
    auto producer = FrameProducer::start(PipelineConfig{}, p.slot, p.stop, screen);
    ASSERT_TRUE(producer.ok());
    screen.deliver(frame_of(32, 32, 32 * 32 * 4, 1));
    const auto kept = p.slot->latest();
    screen.deliver(frame_of(8, 8, 8 * 8 * 4, 2));
    EXPECT_EQ(p.slot->latest(), kept);
}

TEST(CaptureProducer, AsksTheCaptureToEndOnceStopped) {
    FakeScreen screen;
    Producer p;
    auto producer = FrameProducer::start(PipelineConfig{}, p.slot, p.stop, screen);
    ASSERT_TRUE(producer.ok());
    EXPECT_TRUE(screen.deliver(frame_of(16, 16, 1024)));
    p.stop->set();
    EXPECT_FALSE(screen.deliver(frame_of(16, 16, 1024)));
}

TEST(CaptureProducer, LogsAFaultButNotTheEndOfTheDisplay) {
    FakeScreen screen;
    Producer p;
    auto producer = FrameProducer::start(PipelineConfig{}, p.slot, p.stop, screen);
    ASSERT_TRUE(producer.ok());
    LogCapture log;
    screen.end({veltor::Error("lost the connection to the X display :5"), false});
    EXPECT_EQ(log.text(), "");
    screen.end({veltor::Error("bad_alloc"), true});
    EXPECT_NE(log.text().find("capture thread panicked: bad_alloc"), std::string::npos);
}

// The producer over the real X11 layer, on a server that resets when its
// last client leaves, as Xvfb does by default: checking for the display must
// not leave it without clients just before capture connects.
TEST(CaptureProducer, PublishesFramesOfARealScreenOnItsCaptureThread) {
    veltor_test::Xvfb server({"1920x1080x24"});
    ScopedEnv display("DISPLAY", server.display());
    PipelineConfig cfg;
    cfg.resolution = Resolution::P720;
    Producer p;
    auto producer = FrameProducer::start(cfg, p.slot, p.stop);
    ASSERT_TRUE(producer.ok()) << producer.error().full();
    ASSERT_TRUE(eventually([&] { return p.slot->latest() != nullptr; }));
    EXPECT_EQ(p.slot->latest()->width, 1280u);
    EXPECT_EQ(p.slot->latest()->height, 720u);
    EXPECT_EQ(threads_named("veltor-capture"), 1);
    producer->reset();
    EXPECT_EQ(threads_named("veltor-capture"), 0);
}

TEST(CaptureProducer, FailsToStartWithoutADisplay) {
    ScopedEnv display("DISPLAY", std::nullopt);
    Producer p;
    auto producer = FrameProducer::start(PipelineConfig{}, p.slot, p.stop);
    ASSERT_FALSE(producer.ok());
    EXPECT_EQ(producer.error().message(), "screen capture not supported on this platform");
}

// ---------------------------------------------------------------------------
// The frame queue

using pipeline::Offer;
using Bytes = std::vector<std::uint8_t>;

EncodedFrame numbered(std::uint8_t n) { return {{n}, std::chrono::microseconds(33333)}; }

TEST(FrameQueue, HoldsAtMostItsCapacityOldestFirst) {
    auto [sender, receiver] = frame_queue();
    EXPECT_EQ(sender.try_send(numbered(1)), Offer::Sent);
    EXPECT_EQ(sender.try_send(numbered(2)), Offer::Sent);
    EXPECT_EQ(sender.try_send(numbered(3)), Offer::Sent);
    EXPECT_EQ(sender.try_send(numbered(4)), Offer::Full);
    EXPECT_EQ(receiver.try_receive()->data, Bytes{1});
    EXPECT_EQ(sender.try_send(numbered(5)), Offer::Sent);
    EXPECT_EQ(sender.try_send(numbered(6)), Offer::Full);
    for (std::uint8_t n : {2, 3, 5}) {
        const auto frame = receiver.try_receive();
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->data, Bytes{n});
        EXPECT_EQ(frame->duration, std::chrono::microseconds(33333));
    }
    EXPECT_FALSE(receiver.try_receive().has_value());
}

// A full queue whose session is gone must say closed, or the encoder would
// drop frames for nobody for ever.
TEST(FrameQueue, RefusesEverySenderOnceTheReceiverIsGone) {
    auto queue = frame_queue(1);
    FrameQueueSender copy(queue.first);
    EXPECT_EQ(queue.first.try_send(numbered(1)), Offer::Sent);
    EXPECT_EQ(copy.try_send(numbered(2)), Offer::Full);
    { FrameQueueReceiver gone(std::move(queue.second)); }
    EXPECT_EQ(queue.first.try_send(numbered(3)), Offer::Closed);
    EXPECT_EQ(copy.try_send(numbered(4)), Offer::Closed);
}

// Reads a frame queue as the session's frame writer does: a coroutine on an
// io_context of its own thread. The queue must be closed before it goes.
class AsyncReader {
public:
    explicit AsyncReader(FrameQueueReceiver& frames) {
        boost::asio::co_spawn(io_, read_all(frames), boost::asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~AsyncReader() {
        if (!eventually([this] { return ended(); })) io_.stop();
        thread_.join();
    }
    AsyncReader(const AsyncReader&) = delete;
    AsyncReader& operator=(const AsyncReader&) = delete;

    std::vector<EncodedFrame> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return frames_.size();
    }
    bool wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        return eventually([&] { return this->count() >= count; }, limit);
    }
    bool ended() const { return ended_.load(); }
    bool all_on_the_io_thread() const {
        std::lock_guard lock(mutex_);
        return std::all_of(threads_.begin(), threads_.end(), [&](auto id) { return id == thread_.get_id(); });
    }

private:
    boost::asio::awaitable<void> read_all(FrameQueueReceiver& frames) {
        while (auto frame = co_await frames.async_receive(boost::asio::use_awaitable)) {
            std::lock_guard lock(mutex_);
            frames_.push_back(std::move(*frame));
            threads_.push_back(std::this_thread::get_id());
        }
        ended_ = true;
    }

    boost::asio::io_context io_;
    mutable std::mutex mutex_;
    std::vector<EncodedFrame> frames_;
    std::vector<std::thread::id> threads_;
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

TEST(FrameQueue, AsyncReceiveWaitsOnItsExecutorUntilEverySenderIsGone) {
    auto queue = frame_queue();
    std::optional<FrameQueueSender> first(std::move(queue.first));
    std::optional<FrameQueueSender> copy(*first);
    EXPECT_EQ(first->try_send(numbered(1)), Offer::Sent);

    AsyncReader reader(queue.second);
    ASSERT_TRUE(reader.wait_for(1));
    // Frames sent on another thread while the reader waits.
    std::thread([&] { EXPECT_EQ(copy->try_send(numbered(2)), Offer::Sent); }).join();
    ASSERT_TRUE(reader.wait_for(2));
    first.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(reader.ended()) << "a sender is left";
    std::thread([&] { copy.reset(); }).join();
    EXPECT_TRUE(eventually([&] { return reader.ended(); }));

    const auto frames = reader.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].data, Bytes{1});
    EXPECT_EQ(frames[1].data, Bytes{2});
    EXPECT_TRUE(reader.all_on_the_io_thread());
}

TEST(FrameQueue, AsyncReceiveDeliversWhatIsLeftBeforeTheEnd) {
    auto queue = frame_queue();
    {
        FrameQueueSender sender(std::move(queue.first));
        sender.try_send(numbered(1));
        sender.try_send(numbered(2));
    }
    AsyncReader reader(queue.second);
    EXPECT_TRUE(eventually([&] { return reader.ended(); }));
    EXPECT_EQ(reader.count(), 2u);
}

// ---------------------------------------------------------------------------
// The running pipeline

// The session's side of a pipeline: its two atomics, the frame queue and
// what the pipeline reported to it.
class SessionSide {
public:
    SessionSide() {
        auto queue = frame_queue();
        sender_.emplace(std::move(queue.first));
        frames.emplace(std::move(queue.second));
    }

    veltor::Result<Pipeline> start(const PipelineConfig& cfg,
                                   platform::ScreenCapture& screen = platform::system_screen_capture(),
                                   std::shared_ptr<encoder::BackendMaker> backends =
                                       std::make_shared<encoder::SystemBackends>()) {
        FrameQueueSender sender = std::move(*sender_);
        sender_.reset();
        return pipeline::start(
            cfg, std::move(sender), keyframe, target_bitrate,
            [this](const veltor::Error& error) {
                std::lock_guard lock(mutex_);
                failures_.push_back(error);
            },
            screen, std::move(backends));
    }

    std::vector<veltor::Error> failures() const {
        std::lock_guard lock(mutex_);
        return failures_;
    }

    std::shared_ptr<std::atomic<bool>> keyframe = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<std::uint32_t>> target_bitrate =
        std::make_shared<std::atomic<std::uint32_t>>(6'000'000);
    std::optional<FrameQueueReceiver> frames;

private:
    std::optional<FrameQueueSender> sender_;
    mutable std::mutex mutex_;
    std::vector<veltor::Error> failures_;
};

bool has_idr(const EncodedFrame& frame) {
    const auto types = veltor_test::h264::nal_types(frame.data);
    return std::find(types.begin(), types.end(), veltor_test::h264::TYPE_IDR) != types.end();
}

std::optional<EncodedFrame> next_frame(FrameQueueReceiver& frames) {
    std::optional<EncodedFrame> frame;
    eventually([&] { return (frame = frames.try_receive()).has_value(); });
    return frame;
}

// Whether `lines` appear in `text` in this order.
bool in_order(const std::string& text, const std::vector<std::string>& lines) {
    std::size_t from = 0;
    for (const auto& line : lines) {
        from = text.find(line, from);
        if (from == std::string::npos) return false;
        from += line.size();
    }
    return true;
}

constexpr const char* kEncodeThread = "veltor-encode";

TEST(TestPatternPipeline, DeliversKeyedAnnexBFramesAtTheFrameRateUntilDiscarded) {
    SessionSide side;
    AsyncReader reader(*side.frames);
    auto started = side.start(test_pattern_at(30));
    ASSERT_TRUE(started.ok()) << started.error().full();
    std::optional<Pipeline> pipeline(std::move(*started));
    EXPECT_TRUE(eventually([] { return threads_named(kEncodeThread) == 1; }));
    EXPECT_TRUE(eventually([] { return threads_named(kTestPatternThread) == 1; }));

    ASSERT_TRUE(reader.wait_for(1));
    const std::size_t before = reader.count();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::size_t in_one_second = reader.count() - before;
    // Never faster than the rate; slower only as far as a busy machine (tests
    // run in parallel on two cores) holds the encoder back.
    EXPECT_GE(in_one_second, 5u);
    EXPECT_LE(in_one_second, 45u);

    pipeline.reset();
    EXPECT_EQ(threads_named(kEncodeThread), 0);
    EXPECT_EQ(threads_named(kTestPatternThread), 0);
    EXPECT_TRUE(eventually([&] { return reader.ended(); })) << "the frame writer must see the end";
    EXPECT_TRUE(side.failures().empty());

    const auto frames = reader.frames();
    const auto first_types = veltor_test::h264::nal_types(frames.front().data);
    for (int type : {veltor_test::h264::TYPE_SPS, veltor_test::h264::TYPE_PPS, veltor_test::h264::TYPE_IDR}) {
        EXPECT_NE(std::find(first_types.begin(), first_types.end(), type), first_types.end()) << type;
    }
    for (const auto& frame : frames) {
        ASSERT_GE(frame.data.size(), 5u);
        EXPECT_EQ(Bytes(frame.data.begin(), frame.data.begin() + 4), (Bytes{0, 0, 0, 1}));
        EXPECT_EQ(frame.duration, std::chrono::microseconds(33333));
    }
}

TEST(TestPatternPipeline, FollowsTheSessionsKeyFrameAndBitrateRequests) {
    LogCapture log;
    SessionSide side;
    AsyncReader reader(*side.frames);
    auto started = side.start(test_pattern_at(60));
    ASSERT_TRUE(started.ok()) << started.error().full();
    std::optional<Pipeline> pipeline(std::move(*started));

    ASSERT_TRUE(reader.wait_for(4));
    side.keyframe->store(true);
    ASSERT_TRUE(eventually([&] { return !side.keyframe->load(); })) << "the encoder takes the request";
    // Pictures already on their way through the encoder come out first; the
    // next natural key frame is four seconds (240 frames) away.
    ASSERT_TRUE(reader.wait_for(reader.count() + 8));
    side.target_bitrate->store(3'000'000);
    ASSERT_TRUE(reader.wait_for(reader.count() + 2));
    pipeline.reset();

    const auto frames = reader.frames();
    ASSERT_LT(frames.size(), 240u);
    EXPECT_TRUE(has_idr(frames[0]));
    for (std::size_t i = 1; i < 4; ++i) EXPECT_FALSE(has_idr(frames[i])) << i;
    EXPECT_TRUE(std::any_of(frames.begin() + 4, frames.end(), has_idr));
    EXPECT_NE(log.text().find("bitrate 6000 -> 3000 kbps"), std::string::npos);
}

// The system's encoders, counting the pictures they encode.
class CountingBackends final : public encoder::BackendMaker {
public:
    std::shared_ptr<std::atomic<int>> encoded = std::make_shared<std::atomic<int>>(0);

    veltor::Result<std::unique_ptr<encoder::Backend>> hardware(std::size_t width, std::size_t height,
                                                               std::uint32_t fps, std::uint32_t bitrate) override {
        return counted(system_.hardware(width, height, fps, bitrate));
    }
    veltor::Result<std::unique_ptr<encoder::Backend>> software(std::size_t width, std::size_t height,
                                                               std::uint32_t fps, std::uint32_t bitrate) override {
        return counted(system_.software(width, height, fps, bitrate));
    }

private:
    class Counted final : public encoder::Backend {
    public:
        Counted(std::unique_ptr<encoder::Backend> inner, std::shared_ptr<std::atomic<int>> encoded)
            : inner_(std::move(inner)), encoded_(std::move(encoded)) {}
        Kind kind() const override { return inner_->kind(); }
        veltor::Result<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> picture, std::size_t width,
                                                         std::size_t height, bool key_frame) override {
            auto out = inner_->encode(picture, width, height, key_frame);
            ++*encoded_;
            return out;
        }
        bool retarget(std::uint32_t bitrate) override { return inner_->retarget(bitrate); }

    private:
        std::unique_ptr<encoder::Backend> inner_;
        std::shared_ptr<std::atomic<int>> encoded_;
    };

    veltor::Result<std::unique_ptr<encoder::Backend>> counted(veltor::Result<std::unique_ptr<encoder::Backend>> made) {
        if (!made) return made;
        return std::unique_ptr<encoder::Backend>(std::make_unique<Counted>(std::move(*made), encoded));
    }

    encoder::SystemBackends system_;
};

TEST(TestPatternPipeline, WaitsWhileTheQueueIsFullAndGoesOnWithoutAKeyFrame) {
    SessionSide side;
    auto backends = std::make_shared<CountingBackends>();
    auto started = side.start(test_pattern_at(60), platform::system_screen_capture(), backends);
    ASSERT_TRUE(started.ok()) << started.error().full();
    std::optional<Pipeline> pipeline(std::move(*started));
    // Nobody reads: the queue fills with three frames, and the loop waits for
    // room instead of encoding frames that nobody could take.
    ASSERT_TRUE(eventually([&] { return backends->encoded->load() >= 3; }, std::chrono::seconds(10)));

    std::vector<EncodedFrame> received;
    for (int i = 0; i < 3; ++i) {
        auto frame = next_frame(*side.frames);
        ASSERT_TRUE(frame.has_value()) << i;
        received.push_back(std::move(*frame));
    }
    EXPECT_TRUE(has_idr(received[0]));
    EXPECT_FALSE(has_idr(received[1]));
    EXPECT_FALSE(has_idr(received[2]));
    // Encoding goes on once there is room; no frame was lost on the way, so
    // the stream goes on without a new key frame.
    for (int i = 0; i < 5; ++i) {
        auto frame = next_frame(*side.frames);
        ASSERT_TRUE(frame.has_value()) << i;
        EXPECT_FALSE(has_idr(*frame)) << i;
        received.push_back(std::move(*frame));
    }
    pipeline.reset();
    int queued = 0;
    while (side.frames->try_receive()) ++queued;
    EXPECT_EQ(backends->encoded->load(), static_cast<int>(received.size()) + queued)
        << "a frame was encoded and then dropped";
}

// A hardware encoder as the test wants it, and OpenH264 for software.
class FlakyHardware final : public encoder::BackendMaker {
public:
    enum class Fault { CannotBeMade, FailsEveryFrame };
    explicit FlakyHardware(Fault fault) : fault_(fault) {}

    std::atomic<int> hardware_asked{0};

    veltor::Result<std::unique_ptr<encoder::Backend>> hardware(std::size_t, std::size_t, std::uint32_t,
                                                               std::uint32_t) override {
        ++hardware_asked;
        if (fault_ == Fault::CannotBeMade) return veltor::Error("no compression session");
        return std::unique_ptr<encoder::Backend>(std::make_unique<Failing>());
    }
    veltor::Result<std::unique_ptr<encoder::Backend>> software(std::size_t width, std::size_t height,
                                                               std::uint32_t fps, std::uint32_t bitrate) override {
        return system_.software(width, height, fps, bitrate);
    }

private:
    class Failing final : public encoder::Backend {
    public:
        Kind kind() const override { return Kind::Hardware; }
        veltor::Result<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t>, std::size_t, std::size_t,
                                                         bool) override {
            return veltor::Error("frame refused").context("compression session invalidated");
        }
        bool retarget(std::uint32_t) override { return true; }
    };

    Fault fault_;
    encoder::SystemBackends system_;
};

TEST(TestPatternPipeline, FallsBackToSoftwareWhenTheHardwareEncoderFails) {
    struct Case {
        const char* name;
        FlakyHardware::Fault fault;
        int hardware_asked;
        std::vector<std::string> log;
    };
    const std::string software = "capture size 1280x720 (raw 1280x720); encoder: software (OpenH264)";
    const std::string failure = " at 1280x720: compression session invalidated: frame refused; rebuilding";
    const Case cases[] = {
        {"cannot be made", FlakyHardware::Fault::CannotBeMade, 1,
         {"hardware encoder unavailable (no compression session); using software", software}},
        {"fails every frame", FlakyHardware::Fault::FailsEveryFrame, 3,
         {"capture size 1280x720 (raw 1280x720); encoder: hardware (x264)",
          "hardware (x264) error (1)" + failure, "hardware (x264) error (2)" + failure,
          "hardware (x264) error (3)" + failure,
          "hardware encoder keeps failing: switching to software for this session", software}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv encoder_choice("VELTORA_ENCODER", std::nullopt);
        LogCapture log;
        SessionSide side;
        AsyncReader reader(*side.frames);
        auto backends = std::make_shared<FlakyHardware>(c.fault);
        auto started = side.start(test_pattern_at(60), platform::system_screen_capture(), backends);
        ASSERT_TRUE(started.ok()) << started.error().full();
        std::optional<Pipeline> pipeline(std::move(*started));
        ASSERT_TRUE(reader.wait_for(5));
        pipeline.reset();

        EXPECT_TRUE(has_idr(reader.frames().front()));
        EXPECT_EQ(backends->hardware_asked.load(), c.hardware_asked);
        EXPECT_TRUE(in_order(log.text(), c.log)) << log.text();
        EXPECT_TRUE(side.failures().empty());
    }
}

TEST(TestPatternPipeline, EndsQuietlyWhenTheSessionStopsReading) {
    LogCapture log;
    SessionSide side;
    auto started = side.start(test_pattern_at(60));
    ASSERT_TRUE(started.ok()) << started.error().full();
    std::optional<Pipeline> pipeline(std::move(*started));
    ASSERT_TRUE(next_frame(*side.frames).has_value());

    side.frames.reset();
    // The encode loop ends at its next frame and stops the producer with it.
    EXPECT_TRUE(eventually([] { return threads_named(kEncodeThread) == 0; }));
    EXPECT_TRUE(eventually([] { return threads_named(kTestPatternThread) == 0; }));
    pipeline.reset();
    EXPECT_TRUE(side.failures().empty());
    EXPECT_EQ(log.text().find("encode loop ended"), std::string::npos);
}

TEST(CapturePipeline, FailsToStartWithTheCapturesReasonAndClosesTheQueue) {
    FakeScreen screen;
    screen.is_supported = false;
    SessionSide side;
    AsyncReader reader(*side.frames);
    auto started = side.start(PipelineConfig{}, screen);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message(), "screen capture not supported on this platform");
    EXPECT_EQ(threads_named(kEncodeThread), 0);
    EXPECT_TRUE(eventually([&] { return reader.ended(); }));
}

TEST(CapturePipeline, ReportsACaptureThatEndsByItselfOnce) {
    struct Case {
        const char* name;
        platform::StreamEnd end;
        bool discarded_first;
        std::optional<std::string> message;
        std::string full;
    };
    const Case cases[] = {
        {"display lost", {veltor::Error("lost the connection to the X display :5"), false}, false,
         "screen capture ended", "screen capture ended: lost the connection to the X display :5"},
        {"fault", {veltor::Error("bad_alloc"), true}, false, "screen capture crashed: bad_alloc",
         "screen capture crashed: bad_alloc"},
        {"after the session let go of the pipeline", {veltor::Error("lost"), false}, true, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeScreen screen;
        SessionSide side;
        auto started = side.start(PipelineConfig{}, screen);
        ASSERT_TRUE(started.ok()) << started.error().full();
        std::optional<Pipeline> pipeline(std::move(*started));
        if (c.discarded_first) pipeline.reset();

        screen.end(c.end);
        screen.end(c.end);
        const auto failures = side.failures();
        ASSERT_EQ(failures.size(), c.message ? 1u : 0u);
        if (!c.message) continue;
        EXPECT_EQ(failures[0].message(), *c.message);
        EXPECT_EQ(failures[0].full(), c.full);
    }
}

// The whole road with the real X11 layer: the display goes away under a
// running pipeline, and the session hears of it instead of showing a frozen
// picture for ever.
TEST(CapturePipeline, ReportsALostDisplay) {
    veltor_test::Xvfb server({"1280x720x24"});
    ScopedEnv display("DISPLAY", server.display());
    PipelineConfig cfg;
    cfg.resolution = Resolution::P720;
    SessionSide side;
    AsyncReader reader(*side.frames);
    auto started = side.start(cfg);
    ASSERT_TRUE(started.ok()) << started.error().full();
    std::optional<Pipeline> pipeline(std::move(*started));
    ASSERT_TRUE(reader.wait_for(1));

    server.kill();
    ASSERT_TRUE(eventually([&] { return !side.failures().empty(); }));
    pipeline.reset();
    const auto failures = side.failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].message(), "screen capture ended");
    EXPECT_EQ(failures[0].full().rfind("screen capture ended: lost the connection to the X display", 0), 0u)
        << failures[0].full();
}

// A screen whose picture changes only when the capture is asked for a frame;
// each frame is filled with its number, from 1 for the one at the start. A
// screen that cannot be hurried keeps showing that first frame.
class OnRequestScreen final : public platform::ScreenCapture {
public:
    explicit OnRequestScreen(bool hurries) : hurries_(hurries) {}

    bool supported() override { return true; }
    bool has_permission() override { return true; }
    bool request_permission() override { return true; }
    veltor::Result<std::unique_ptr<platform::CaptureStream>> start(const platform::CaptureOptions&,
                                                                   platform::CaptureSink sink) override {
        sink_ = std::move(sink);
        deliver();
        return std::unique_ptr<platform::CaptureStream>(std::make_unique<Stream>(*this));
    }

private:
    class Stream final : public platform::CaptureStream {
    public:
        explicit Stream(OnRequestScreen& screen) : screen_(screen) {}
        void stop() override {}
        bool capture_now() override {
            if (!screen_.hurries_) return false;
            screen_.deliver();
            return true;
        }

    private:
        OnRequestScreen& screen_;
    };

    void deliver() {
        ++shown_;
        (void)sink_.on_frame(frame_of(64, 64, 64 * 64 * 4, shown_));
    }

    const bool hurries_;
    platform::CaptureSink sink_;
    std::uint8_t shown_ = 0;
};

// Software backends that note the number of every picture they encode.
class NotingBackends final : public encoder::BackendMaker {
public:
    std::vector<int> numbers() const {
        std::lock_guard lock(mutex_);
        return numbers_;
    }
    // Puts another event (a negative number) in line with the encodes.
    void note(int event) {
        std::lock_guard lock(mutex_);
        numbers_.push_back(event);
    }
    // The size of each backend made, in order.
    std::vector<std::pair<std::size_t, std::size_t>> made() const {
        std::lock_guard lock(mutex_);
        return made_;
    }

    veltor::Result<std::unique_ptr<encoder::Backend>> hardware(std::size_t, std::size_t, std::uint32_t,
                                                               std::uint32_t) override {
        return veltor::Error("no hardware here");
    }
    veltor::Result<std::unique_ptr<encoder::Backend>> software(std::size_t width, std::size_t height, std::uint32_t,
                                                               std::uint32_t) override {
        {
            std::lock_guard lock(mutex_);
            made_.emplace_back(width, height);
        }
        return std::unique_ptr<encoder::Backend>(std::make_unique<Noting>(*this));
    }

private:
    class Noting final : public encoder::Backend {
    public:
        explicit Noting(NotingBackends& maker) : maker_(maker) {}
        Kind kind() const override { return Kind::Software; }
        veltor::Result<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> picture, std::size_t,
                                                         std::size_t, bool) override {
            std::lock_guard lock(maker_.mutex_);
            maker_.numbers_.push_back(picture[0]);
            return std::vector<std::uint8_t>{0, 0, 0, 1, 0x65};
        }
        bool retarget(std::uint32_t) override { return true; }

    private:
        NotingBackends& maker_;
    };

    mutable std::mutex mutex_;
    std::vector<int> numbers_;
    std::vector<std::pair<std::size_t, std::size_t>> made_;
};

TEST(CapturePipeline, EncodesAFrameCapturedForTheTickWhenTheCaptureCanBeHurried) {
    for (const bool hurries : {true, false}) {
        SCOPED_TRACE(hurries ? "capture that can be hurried" : "capture at its own pace");
        OnRequestScreen screen(hurries);
        auto backends = std::make_shared<NotingBackends>();
        SessionSide side;
        AsyncReader reader(*side.frames);
        PipelineConfig cfg;
        cfg.fps = 60;
        auto started = side.start(cfg, screen, backends);
        ASSERT_TRUE(started.ok()) << started.error().full();
        std::optional<Pipeline> pipeline(std::move(*started));
        ASSERT_TRUE(reader.wait_for(6));
        pipeline.reset();

        const std::vector<int> numbers = backends->numbers();
        ASSERT_GE(numbers.size(), 6u);
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            // Each tick asks for a frame and encodes that one, never the
            // frame of an earlier tick; without hurrying there is only the first.
            EXPECT_EQ(numbers[i], hurries ? static_cast<int>(i) + 2 : 1) << "tick " << i;
        }
    }
}

TEST(CapturePipeline, MakesTheEncoderWhileTheFirstFrameIsCaptured) {
    using Size = std::pair<std::size_t, std::size_t>;
    struct Case {
        const char* name;
        platform::FrameSize told;
        std::int32_t width, height;  // of the first frame
        std::vector<Size> made;
    };
    const Case cases[] = {
        {"the size told", {64, 48}, 64, 48, {{64, 48}}},
        {"odd sides, cut to even", {65, 49}, 65, 49, {{64, 48}}},
        {"the screen resized before its first read", {64, 48}, 80, 48, {{64, 48}, {80, 48}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeScreen screen;
        screen.first_frame_size = c.told;
        auto backends = std::make_shared<NotingBackends>();
        SessionSide side;
        AsyncReader reader(*side.frames);
        auto started = side.start(PipelineConfig{}, screen, backends);
        ASSERT_TRUE(started.ok()) << started.error().full();
        std::optional<Pipeline> pipeline(std::move(*started));
        // The first frame is still being read; the encoder for it is made meanwhile.
        ASSERT_TRUE(eventually([&] { return !backends->made().empty(); })) << "no encoder before the first frame";
        EXPECT_EQ(backends->made().front(), c.made.front());
        EXPECT_TRUE(screen.deliver(frame_of(c.width, c.height, std::size_t(c.width) * c.height * 4, 9)));
        ASSERT_TRUE(reader.wait_for(1));
        pipeline.reset();
        EXPECT_EQ(backends->made(), c.made);
        EXPECT_EQ(backends->numbers().front(), 9);
        EXPECT_TRUE(side.failures().empty());
    }
}

// A screen whose frames the test hands over, each marked prompt or not. It
// cannot be hurried, so every tick takes the newest frame handed over, but it
// notes each tick's request for a capture in line with the encodes.
class HandedScreen final : public platform::ScreenCapture {
public:
    static constexpr int kRequested = -1;

    explicit HandedScreen(NotingBackends& notes) : notes_(notes) {}
    bool supported() override { return true; }
    bool has_permission() override { return true; }
    bool request_permission() override { return true; }
    veltor::Result<std::unique_ptr<platform::CaptureStream>> start(const platform::CaptureOptions&,
                                                                   platform::CaptureSink sink) override {
        sink_ = std::move(sink);
        hand_over(1, false);
        return std::unique_ptr<platform::CaptureStream>(std::make_unique<Stream>(notes_));
    }
    void hand_over(std::uint8_t number, bool prompt) {
        platform::BgraFrame frame = frame_of(64, 64, 64 * 64 * 4, number);
        frame.prompt = prompt;
        (void)sink_.on_frame(std::move(frame));
    }

private:
    class Stream final : public platform::CaptureStream {
    public:
        explicit Stream(NotingBackends& notes) : notes_(notes) {}
        void stop() override {}
        bool capture_now() override {
            notes_.note(kRequested);
            return false;
        }

    private:
        NotingBackends& notes_;
    };
    NotingBackends& notes_;
    platform::CaptureSink sink_;
};

// Whether some encode of picture `number` in `events` came from a tick that
// asked for no capture, one woken early instead of at its turn.
bool encoded_early(const std::vector<int>& events, int number) {
    bool asked = true;  // the first tick finds the slot empty and asks nothing
    for (const int event : events) {
        if (event == HandedScreen::kRequested) {
            asked = true;
        } else {
            if (event == number && !asked) return true;
            asked = false;
        }
    }
    return false;
}

// A prompt frame (a still screen that changed) is encoded as soon as it is
// published, by a tick that does not wait for its turn; any other frame waits
// for the next regular tick. Ticks are told apart by what they do, not by
// the time they take, so a loaded machine cannot blur them.
TEST(CapturePipeline, EncodesAPromptFrameAtOnceAndAnyOtherAtTheNextTick) {
    for (const bool prompt : {true, false}) {
        SCOPED_TRACE(prompt ? "prompt frame" : "plain frame");
        auto backends = std::make_shared<NotingBackends>();
        HandedScreen screen(*backends);
        SessionSide side;
        AsyncReader reader(*side.frames);
        PipelineConfig cfg;
        // Ticks a second apart: an early tick has a whole interval to come in.
        cfg.fps = 1;
        auto started = side.start(cfg, screen, backends);
        ASSERT_TRUE(started.ok()) << started.error().full();
        std::optional<Pipeline> pipeline(std::move(*started));
        ASSERT_TRUE(reader.wait_for(1));

        screen.hand_over(2, prompt);
        const auto has_two = [&] {
            const std::vector<int> events = backends->numbers();
            return std::find(events.begin(), events.end(), 2) != events.end();
        };
        if (prompt) {
            EXPECT_TRUE(eventually([&] { return encoded_early(backends->numbers(), 2); }, std::chrono::seconds(20)));
        } else {
            ASSERT_TRUE(eventually(has_two, std::chrono::seconds(20)));
        }
        pipeline.reset();
        const std::vector<int> events = backends->numbers();
        ASSERT_TRUE(has_two());
        const auto first = std::find_if(events.begin(), events.end(), [](int e) { return e >= 0; });
        ASSERT_NE(first, events.end());
        EXPECT_EQ(*first, 1);
        if (!prompt) {
            EXPECT_FALSE(encoded_early(events, 2));
        }
    }
}

// Takes the five seconds the encoder waits for a first frame.
TEST(CapturePipeline, ReportsACaptureThatNeverDeliversAFrame) {
    LogCapture log;
    FakeScreen screen;
    SessionSide side;
    AsyncReader reader(*side.frames);
    auto started = side.start(PipelineConfig{}, screen);
    ASSERT_TRUE(started.ok()) << started.error().full();
    std::optional<Pipeline> pipeline(std::move(*started));
    EXPECT_TRUE(side.keyframe->load()) << "the first frame is to be a key frame";

    ASSERT_TRUE(eventually([&] { return !side.failures().empty(); }, std::chrono::seconds(8)));
    EXPECT_EQ(side.failures()[0].full(), "no frames captured within 5s");
    // The pipeline has stopped by itself: the capture is asked to end and the
    // session's frame writer sees the queue close.
    EXPECT_TRUE(eventually([] { return threads_named(kEncodeThread) == 0; }));
    EXPECT_FALSE(screen.deliver(frame_of(16, 16, 1024)));
    EXPECT_TRUE(eventually([&] { return reader.ended(); }));
    pipeline.reset();
    EXPECT_EQ(side.failures().size(), 1u);
    EXPECT_NE(log.text().find("encode loop ended: no frames captured within 5s"), std::string::npos);
}

}  // namespace
}  // namespace veltor_agent::pipeline
