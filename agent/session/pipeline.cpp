#include "veltor_agent/session/pipeline.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/screen_capture.hpp"
#include "platform/wording.hpp"
#include "platform/thread_priority.hpp"
#include "veltor/env.hpp"
#include "veltor/log.hpp"
#include "veltor_agent/platform/thread_name.hpp"

namespace veltor_agent::pipeline {
namespace {

constexpr std::string_view kTestPatternSwitch = "--test-pattern";
constexpr std::uint32_t kDefaultFps = 30;
constexpr std::uint32_t kDefaultBitrateKbps = 6000;
constexpr std::size_t kPatternWidth = 1280;
constexpr std::size_t kPatternHeight = 720;

std::shared_ptr<spdlog::logger> logger() { return veltor::log::get("veltor_agent::pipeline"); }

std::optional<std::uint32_t> parse_u32(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint32_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc{} || stop != end) return std::nullopt;
    return value;
}

Resolution resolution_from_env() {
    const std::string text = veltor::env::text("VELTORA_RES").value_or("");
    if (text == "720") return Resolution::P720;
    if (text == "1440") return Resolution::P1440;
    if (text == "native") return Resolution::Native;
    return Resolution::P1080;
}

platform::Resolution capture_resolution(Resolution resolution) {
    switch (resolution) {
    case Resolution::P720: return platform::Resolution::P720;
    case Resolution::P1080: return platform::Resolution::P1080;
    case Resolution::P1440: return platform::Resolution::P1440;
    case Resolution::Native: return platform::Resolution::Native;
    }
    return platform::Resolution::P1080;
}

std::uint32_t bitrate_bps_from_env() {
    const std::uint64_t bps = std::uint64_t{env_u32("VELTORA_BITRATE_KBPS", kDefaultBitrateKbps)} * 1000;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(bps, std::numeric_limits<std::uint32_t>::max()));
}

// The process's own arguments, the program path first. The kernel keeps them
// NUL-separated, so no argv has to be carried from main to here.
bool command_line_contains(std::string_view wanted) {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::string_view rest = all;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\0'), rest.size());
        if (rest.substr(0, end) == wanted) return true;
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return false;
}

// Float to integer as a cast that truncates toward zero and saturates at the
// ends of the target type, with NaN as 0.
template <typename Int>
Int saturating_cast(float value) {
    if (!(value > 0.0f)) return 0;
    if (value >= static_cast<float>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
    return static_cast<Int>(value);
}

float seconds_since(std::chrono::steady_clock::time_point start) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
    return static_cast<float>(whole.count()) + static_cast<float>(nanos.count()) / 1e9f;
}

void run_test_pattern(const std::shared_ptr<FrameSlot>& slot, const std::shared_ptr<StopFlag>& stop,
                      std::uint32_t fps) {
    platform::name_this_thread("veltor-testpattern");
    const auto started = std::chrono::steady_clock::now();
    const auto pause = std::chrono::milliseconds(1000 / fps);
    while (!stop->is_set()) {
        slot->publish(std::make_shared<const CapturedFrame>(draw_test_pattern(seconds_since(started))));
        stop->wait_for(pause);
    }
}

// Without a capture the slot keeps its last frame for good, and the viewer
// would watch a still (or, before the first frame, black) picture for ever.
veltor::Error capture_end_error(const platform::StreamEnd& end) {
    if (end.fault) return veltor::Error("screen capture crashed: " + end.reason.message());
    return end.reason.context("screen capture ended");
}

platform::CaptureSink publish_into(std::shared_ptr<FrameSlot> slot, std::shared_ptr<StopFlag> stop,
                                   FailureHandler on_end) {
    platform::CaptureSink sink;
    sink.on_frame = [slot = std::move(slot), stop, first = true](platform::BgraFrame&& frame) mutable {
        // The frame keeps the capture's memory, not a copy of it.
        if (platform::usable(frame)) {
            if (std::exchange(first, false)) logger()->debug("first frame captured ({}x{})", frame.width, frame.height);
            slot->publish(std::make_shared<const CapturedFrame>(CapturedFrame{
                              std::size_t(frame.width), std::size_t(frame.height), std::move(frame.bytes),
                              frame.trial}),
                          frame.prompt);
        }
        return !stop->is_set();
    };
    sink.on_end = [stop = std::move(stop), on_end = std::move(on_end)](const platform::StreamEnd& end) {
        if (end.fault) logger()->error("capture thread panicked: {}", end.reason.message());
        if (on_end && !stop->is_set()) on_end(capture_end_error(end));
    };
    return sink;
}

// A capture the component refused is told by its reason, with the details
// the component gave; any other error (a thread that could not start) as it is.
veltor::Error build_failure(const veltor::Error& error) {
    const std::string& reason = error.code();
    if (reason != platform::kNotSupported && reason != platform::kPermissionNotGranted) return error;
    const std::string message = "capturer build failed: " + reason;
    veltor::Error failure = error.cause() != nullptr ? error.cause()->context(message) : veltor::Error(message);
    return std::move(failure).with_code(reason);
}

veltor::Result<std::unique_ptr<platform::CaptureStream>> start_capture(const PipelineConfig& cfg,
                                                                       std::shared_ptr<FrameSlot> slot,
                                                                       std::shared_ptr<StopFlag> stop,
                                                                       platform::ScreenCapture& screen,
                                                                       FailureHandler on_end) {
    if (!screen.supported()) return veltor::Error("screen capture not supported on this platform");
    if (!screen.has_permission() && !screen.request_permission()) {
        return veltor::Error(std::string(platform::wording::kScreenPermissionForSession));
    }
    platform::CaptureOptions options;
    options.fps = bounded_fps(cfg.fps);
    options.show_cursor = true;
    options.resolution = capture_resolution(cfg.resolution);
    auto stream = screen.start(options, publish_into(std::move(slot), std::move(stop), std::move(on_end)));
    if (!stream) return build_failure(stream.error());
    return std::move(*stream);
}

// A fault while capture starts is reported like a failure to start, so that
// the session can tell its peer instead of waiting for frames that never come.
veltor::Result<std::unique_ptr<platform::CaptureStream>> start_capture_guarded(const PipelineConfig& cfg,
                                                                               std::shared_ptr<FrameSlot> slot,
                                                                               std::shared_ptr<StopFlag> stop,
                                                                               platform::ScreenCapture& screen,
                                                                               FailureHandler on_end) {
    std::string fault;
    try {
        return start_capture(cfg, std::move(slot), std::move(stop), screen, std::move(on_end));
    } catch (const std::exception& e) {
        fault = e.what();
    } catch (...) {
        fault = "unknown";
    }
    logger()->error("capture thread panicked: {}", fault);
    return veltor::Error("screen capture crashed: " + fault);
}

// Hands the first failure of a pipeline to the session. Whatever fails later
// follows from the first, and the session is closed after one report anyway.
class FailureReport {
public:
    explicit FailureReport(FailureHandler handler) : handler_(std::move(handler)) {}
    void operator()(const veltor::Error& error) {
        if (handler_ && !reported_.exchange(true)) handler_(error);
    }

private:
    FailureHandler handler_;
    std::atomic<bool> reported_{false};
};

// What the encode thread holds; its frame sender goes with the thread, so
// that the session's frame writer sees the queue close when the loop ends.
struct EncodeJob {
    PipelineConfig cfg;
    std::shared_ptr<FrameSlot> slot;
    std::shared_ptr<StopFlag> stop;
    FrameQueueSender frames;
    std::shared_ptr<std::atomic<bool>> keyframe;
    std::shared_ptr<std::atomic<std::uint32_t>> target_bitrate;
    std::shared_ptr<encoder::BackendMaker> backends;
    std::shared_ptr<FailureReport> report;
    // Outlives the encode thread, which Pipeline::Threads joins first.
    FrameProducer* producer = nullptr;
};

// The newest frame for a tick. Once frames flow, the tick asks the producer
// for one made now and waits for it a little: a frame made just before it is
// encoded shows what the screen shows now, where one made at the capture's
// own pace may be up to an interval old. The wait is bounded, so a slow
// capture only costs that frame its freshness, and capture still never waits
// for encoding.
std::shared_ptr<const CapturedFrame> frame_for_tick(EncodeJob& job, std::chrono::microseconds interval) {
    const std::uint64_t seen = job.slot->published();
    if (seen > 0 && job.producer->request_frame()) {
        (void)job.slot->wait_published(seen, std::chrono::steady_clock::now() + interval / 2);
    }
    return job.slot->latest();
}

// Sleeps until `deadline`, the next tick's time, unless a prompt frame is
// published first: a still screen that changes (a person's key or click
// showing) is then encoded at once instead of up to an interval later, yet
// no sooner than `earliest`, a quarter interval after the last tick began.
// Only a change after a still frame is prompt, and an early tick puts the
// next one a whole interval later, so a screen that keeps changing is
// encoded at the frame rate and a still one gets its frames on time. Whether
// the next tick comes early.
bool wait_for_tick(EncodeJob& job, std::uint64_t prompts_seen, std::chrono::steady_clock::time_point earliest,
                   std::chrono::steady_clock::time_point deadline) {
    if (!job.slot->wait_prompted(prompts_seen, deadline)) return false;
    if (job.stop->is_set()) return false;
    if (std::chrono::steady_clock::now() < earliest) job.stop->wait_until(earliest);
    return !job.stop->is_set();
}

// The encode loop, paced by an absolute deadline that advances one interval
// per tick; a late tick starts the next one from now instead of catching up
// with a burst. Ends without error when the stop flag is set or the session's
// receiving end is gone.
veltor::Status encode_until_stopped(EncodeJob& job) {
    using Clock = std::chrono::steady_clock;
    // What a tick that found the slot empty waits before it looks again.
    constexpr auto kEmptyPollPause = std::chrono::milliseconds(10);

    EncodeLoop loop(bounded_fps(job.cfg.fps), job.cfg.bitrate_bps, *job.backends, *job.keyframe,
                             *job.target_bitrate, job.frames);
    // Making the encoder takes as long as capturing the first frame, or
    // longer; both happen at once when the size is known ahead.
    if (const auto size = job.producer->first_frame_size(); size && size->width > 0 && size->height > 0) {
        if (auto prepared = loop.prepare(size->width, size->height); !prepared) return prepared.error();
    }
    auto deadline = Clock::now();
    bool early = false;
    while (!job.stop->is_set()) {
        deadline += loop.interval();
        const auto started = Clock::now();
        // Prompt frames published from here on wake the pacing wait below.
        const std::uint64_t prompts_seen = job.slot->prompted();
        // An early tick encodes the prompt frame that woke it: it was made
        // for the change just now, and another capture would only delay it.
        const std::shared_ptr<const CapturedFrame> frame =
            early ? job.slot->latest() : frame_for_tick(job, loop.interval());
        early = false;
        std::optional<FrameView> view;
        if (frame) view = FrameView{frame->bgra, frame->width, frame->height, frame->trial};
        auto tick = loop.tick(view ? &*view : nullptr);
        if (!tick) return tick.error();
        switch (*tick) {
            case Tick::Paced:
                if (const auto now = Clock::now(); now < deadline) {
                    early = wait_for_tick(job, prompts_seen, started + loop.interval() / 4, deadline);
                    // The next tick comes an interval after this early one.
                    if (early) deadline = Clock::now();
                } else {
                    deadline = now;
                }
                break;
            case Tick::NoFrame:
                job.stop->wait_for(kEmptyPollPause);
                deadline = Clock::now();
                break;
            case Tick::Immediately:
                break;
            case Tick::QueueClosed:
                return {};
        }
    }
    return {};
}

void run_encode(EncodeJob job) {
    platform::name_this_thread("veltor-encode");
    // x264's workers, started from here, inherit it.
    platform::priority::raise_this_thread();
    const veltor::Status ended = encode_until_stopped(job);
    if (!ended) logger()->error("encode loop ended: {}", ended.error().full());
    job.stop->set();
    if (!ended) (*job.report)(ended.error());
}

}  // namespace

std::uint32_t bounded_fps(std::uint32_t fps) { return std::clamp(fps, 1u, kMaxFps); }

std::uint32_t env_u32(const std::string& name, std::uint32_t fallback) {
    const std::optional<std::string> value = veltor::env::text(name.c_str());
    if (!value) return fallback;
    return parse_u32(*value).value_or(fallback);
}

PipelineConfig PipelineConfig::from_env() {
    PipelineConfig cfg;
    cfg.resolution = resolution_from_env();
    cfg.fps = bounded_fps(env_u32("VELTORA_FPS", kDefaultFps));
    cfg.bitrate_bps = bitrate_bps_from_env();
    cfg.test_pattern = command_line_contains(kTestPatternSwitch);
    return cfg;
}

CapturedFrame draw_pattern_picture(std::uint8_t red, std::size_t square_left) {
    constexpr std::size_t kSquareTop = 280;
    constexpr std::size_t kSquareSide = 160;

    // Filled with 255 for the alpha bytes, which nothing below writes.
    std::vector<std::uint8_t> bgra(kPatternWidth * kPatternHeight * 4, 255);
    for (std::size_t y = 0; y < kPatternHeight; ++y) {
        const bool square_row = y >= kSquareTop && y < kSquareTop + kSquareSide;
        std::uint8_t* px = bgra.data() + y * kPatternWidth * 4;
        for (std::size_t x = 0; x < kPatternWidth; ++x, px += 4) {
            if (square_row && x >= square_left && x < square_left + kSquareSide) {
                px[0] = 40;
                px[1] = 200;
                px[2] = 255;
            } else {
                px[0] = static_cast<std::uint8_t>(x * 255 / kPatternWidth);
                px[1] = static_cast<std::uint8_t>(y * 255 / kPatternHeight);
                px[2] = red;
            }
        }
    }
    return CapturedFrame{kPatternWidth, kPatternHeight, std::move(bgra)};
}

CapturedFrame draw_test_pattern(float seconds) {
    // The square leaves the right edge after 1120 pixels and starts again at the left.
    constexpr std::uint64_t kTravel = 1120;
    const auto red = static_cast<std::uint8_t>(saturating_cast<std::uint32_t>(seconds * 40.0f) % 255);
    const std::uint64_t left = saturating_cast<std::uint64_t>(seconds * 240.0f) % kTravel;
    return draw_pattern_picture(red, static_cast<std::size_t>(left));
}

void FrameSlot::publish(std::shared_ptr<const CapturedFrame> frame, bool prompt) {
    {
        std::lock_guard lock(mutex_);
        // A trial's frame replaced before the encoder took it: the newer
        // frame shows the trial's change too, and its encoding ends the trial.
        if (frame->trial == 0 && frame_ && frame_->trial != 0 && !taken_) {
            auto carried = std::make_shared<CapturedFrame>(*frame);
            carried->trial = frame_->trial;
            frame = std::move(carried);
        }
        frame_ = std::move(frame);
        taken_ = false;
        ++published_;
        if (prompt) ++prompted_;
    }
    published_cv_.notify_all();
}

std::uint64_t FrameSlot::prompted() const {
    std::lock_guard lock(mutex_);
    return prompted_;
}

bool FrameSlot::wait_prompted(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mutex_);
    return published_cv_.wait_until(lock, deadline, [&] { return waits_ended_ || prompted_ > seen; }) &&
           prompted_ > seen;
}

void FrameSlot::end_waits() {
    {
        std::lock_guard lock(mutex_);
        waits_ended_ = true;
    }
    published_cv_.notify_all();
}

std::uint64_t FrameSlot::published() const {
    std::lock_guard lock(mutex_);
    return published_;
}

bool FrameSlot::wait_published(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mutex_);
    return published_cv_.wait_until(lock, deadline, [&] { return published_ > seen; });
}

std::shared_ptr<const CapturedFrame> FrameSlot::latest() const {
    std::lock_guard lock(mutex_);
    taken_ = true;
    return frame_;
}

FrameProducer::FrameProducer(std::shared_ptr<StopFlag> stop) : stop_(std::move(stop)) {}

bool FrameProducer::request_frame() { return stream_ && stream_->capture_now(); }

std::optional<platform::FrameSize> FrameProducer::first_frame_size() const {
    if (stream_) return stream_->first_frame_size();
    return platform::FrameSize{kPatternWidth, kPatternHeight};
}

FrameProducer::~FrameProducer() {
    stop_->set();
    if (stream_) stream_->stop();
    if (pattern_.joinable()) pattern_.join();
}

veltor::Result<std::unique_ptr<FrameProducer>> FrameProducer::start(const PipelineConfig& cfg,
                                                                    std::shared_ptr<FrameSlot> slot,
                                                                    std::shared_ptr<StopFlag> stop,
                                                                    FailureHandler on_end) {
    return start(cfg, std::move(slot), std::move(stop), platform::system_screen_capture(), std::move(on_end));
}

veltor::Result<std::unique_ptr<FrameProducer>> FrameProducer::start(const PipelineConfig& cfg,
                                                                    std::shared_ptr<FrameSlot> slot,
                                                                    std::shared_ptr<StopFlag> stop,
                                                                    platform::ScreenCapture& screen,
                                                                    FailureHandler on_end) {
    std::unique_ptr<FrameProducer> producer(new FrameProducer(stop));
    if (cfg.test_pattern) {
        try {
            producer->pattern_ = std::thread(run_test_pattern, std::move(slot), std::move(stop), bounded_fps(cfg.fps));
        } catch (const std::system_error& e) {
            return veltor::Error(e.code().message());
        }
        return producer;
    }
    auto stream = start_capture_guarded(cfg, std::move(slot), std::move(stop), screen, std::move(on_end));
    if (!stream) return stream.error();
    producer->stream_ = std::move(*stream);
    return producer;
}

std::pair<FrameQueueSender, FrameQueueReceiver> frame_queue(std::size_t capacity) {
    auto [sender, receiver] = veltor::channel<EncodedFrame>(capacity);
    return {FrameQueueSender(std::move(sender)), std::move(receiver)};
}

struct Pipeline::Threads {
    explicit Threads(std::shared_ptr<StopFlag> flag) : stop(std::move(flag)) {}
    // The encode thread asks the producer for frames, so it ends first.
    ~Threads() {
        stop->set();
        if (slot) slot->end_waits();
        if (encode.joinable()) {
            // Only a failure handler that broke its promise to hand over could
            // get here on the encode thread; it cannot wait for itself, and it
            // asks the producer for nothing once its loop has ended.
            if (encode.get_id() == std::this_thread::get_id()) {
                encode.detach();
            } else {
                encode.join();
            }
        }
        producer.reset();
    }
    Threads(const Threads&) = delete;
    Threads& operator=(const Threads&) = delete;

    std::shared_ptr<StopFlag> stop;
    // The encode thread may wait on it for a prompt frame.
    std::shared_ptr<FrameSlot> slot;
    std::unique_ptr<FrameProducer> producer;
    std::thread encode;
};

Pipeline::Pipeline(std::unique_ptr<Threads> threads) : threads_(std::move(threads)) {}
Pipeline::Pipeline(Pipeline&& other) noexcept = default;
Pipeline& Pipeline::operator=(Pipeline&& other) noexcept = default;
Pipeline::~Pipeline() = default;

veltor::Result<Pipeline> start(const PipelineConfig& cfg, FrameQueueSender frames,
                               std::shared_ptr<std::atomic<bool>> keyframe,
                               std::shared_ptr<std::atomic<std::uint32_t>> target_bitrate, FailureHandler on_failure) {
    return start(cfg, std::move(frames), std::move(keyframe), std::move(target_bitrate), std::move(on_failure),
                 platform::system_screen_capture(), std::make_shared<encoder::SystemBackends>());
}

veltor::Result<Pipeline> start(const PipelineConfig& cfg, FrameQueueSender frames,
                               std::shared_ptr<std::atomic<bool>> keyframe,
                               std::shared_ptr<std::atomic<std::uint32_t>> target_bitrate, FailureHandler on_failure,
                               platform::ScreenCapture& screen, std::shared_ptr<encoder::BackendMaker> backends) {
    auto threads = std::make_unique<Pipeline::Threads>(std::make_shared<StopFlag>());
    keyframe->store(true);
    auto slot = std::make_shared<FrameSlot>();
    threads->slot = slot;
    auto report = std::make_shared<FailureReport>(std::move(on_failure));

    auto producer = FrameProducer::start(cfg, slot, threads->stop, screen,
                                         [report](const veltor::Error& error) { (*report)(error); });
    if (!producer) return producer.error();
    threads->producer = std::move(*producer);

    EncodeJob job{cfg,      std::move(slot),           threads->stop,       std::move(frames),
                  std::move(keyframe), std::move(target_bitrate), std::move(backends), std::move(report),
                  threads->producer.get()};
    try {
        threads->encode = std::thread(run_encode, std::move(job));
    } catch (const std::system_error& e) {
        // Discarding the threads stops the producer that already runs.
        return veltor::Error(e.code().message());
    }
    return Pipeline(std::move(threads));
}

bool request_screen_permission() {
    platform::ScreenCapture& screen = platform::system_screen_capture();
    return screen.supported() && (screen.has_permission() || screen.request_permission());
}

bool screen_permission_granted() {
    platform::ScreenCapture& screen = platform::system_screen_capture();
    return screen.supported() && screen.has_permission();
}

}  // namespace veltor_agent::pipeline
