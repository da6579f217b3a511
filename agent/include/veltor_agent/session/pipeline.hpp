// Capture and encoding settings, the capture-to-encoder pipeline and the
// queue that carries its encoded frames to the session.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "veltor/channel.hpp"
#include "veltor/error.hpp"
#include "veltor/shared_bytes.hpp"
#include "veltor_agent/media/encode_loop.hpp"
#include "veltor_agent/media/encoder.hpp"

namespace veltor_agent::platform {
class ScreenCapture;
class CaptureStream;
struct FrameSize;
}  // namespace veltor_agent::platform

namespace veltor_agent::pipeline {

enum class Resolution { P720, P1080, P1440, Native };

// Capture and encoding settings, read when the host task starts and passed to
// every session and screenshot.
struct PipelineConfig {
    std::uint32_t fps = 30;
    std::uint32_t bitrate_bps = 6'000'000;
    Resolution resolution = Resolution::P1080;
    bool test_pattern = false;
    bool operator==(const PipelineConfig&) const = default;

    // "VELTORA_RES", "VELTORA_FPS", "VELTORA_BITRATE_KBPS" and "--test-pattern"
    // anywhere on this process's command line (read from /proc/self/cmdline, the
    // program path included). Never fails: fps is held within [1, kMaxFps] and a
    // bitrate beyond 32 bits at the largest 32-bit value.
    static PipelineConfig from_env();
};

// Above this the test pattern's whole-millisecond pause and the encoder's
// microsecond interval lose their meaning, and no screen refreshes this fast.
inline constexpr std::uint32_t kMaxFps = 1000;

// `fps` held within [1, kMaxFps]: every interval is 1 / fps.
std::uint32_t bounded_fps(std::uint32_t fps);

// The variable as an unsigned 32-bit decimal number (one leading "+" allowed,
// nothing else around the digits), or `fallback` when it is unset or does not
// parse.
std::uint32_t env_u32(const std::string& name, std::uint32_t fallback);

// One published picture, never changed after publication: rows of width * 4
// bytes (blue, green, red, alpha) one after another from the first byte. A
// captured frame's bytes are the capture's own memory, lent until the last
// copy of the frame is gone.
struct CapturedFrame {
    std::size_t width = 0;
    std::size_t height = 0;
    veltor::SharedBytes bgra;
    // The input-to-frame trial this frame is the first to show; 0 for none.
    std::uint64_t trial = 0;
};

// The picture of both synthetic sources: 1280 x 720, blue rising from left to
// right, green from top to bottom, red all over at `red`, and a square of 160
// pixels in orange on rows 280 to 439 from column `square_left` on.
CapturedFrame draw_pattern_picture(std::uint8_t red, std::size_t square_left);

// The synthetic picture `seconds` after the pattern started: 1280 x 720 with a
// bar that moves right at 240 pixels per second.
CapturedFrame draw_test_pattern(float seconds);

// Set once to end the threads of a pipeline; wakes those that wait on it.
using StopFlag = veltor::Signal;

// The newest frame, shared by its producer and the encoder. Once filled it
// never becomes empty again.
class FrameSlot {
public:
    // `prompt`: the frame shows a change of a screen that had been still
    // and is worth encoding before the next tick (see BgraFrame::prompt).
    void publish(std::shared_ptr<const CapturedFrame> frame, bool prompt = false);
    // The newest frame, or nullptr before the first one.
    std::shared_ptr<const CapturedFrame> latest() const;
    // How many frames have been published so far.
    std::uint64_t published() const;
    // Waits until more than `seen` frames have been published or `deadline`
    // has come; whether they have.
    bool wait_published(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) const;
    // How many prompt frames have been published so far.
    std::uint64_t prompted() const;
    // Waits until more than `seen` prompt frames have been published, or
    // `deadline` has come, or waiting was ended; whether they have.
    bool wait_prompted(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) const;
    // Ends every wait for prompt frames, now and later: the pipeline stops.
    void end_waits();

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable published_cv_;
    std::shared_ptr<const CapturedFrame> frame_;
    // Whether latest() has handed out the newest frame.
    mutable bool taken_ = false;
    std::uint64_t published_ = 0;
    std::uint64_t prompted_ = 0;
    bool waits_ended_ = false;
};

// Told why a running pipeline cannot go on delivering a live picture. It runs
// on one of the pipeline's threads, so it must only hand the error over (queue
// it for the session) and never block or discard the pipeline.
using FailureHandler = std::function<void(const veltor::Error&)>;

// The thread that fills a slot: "veltor-capture" with frames of the main
// display, or "veltor-testpattern" with the synthetic picture. It runs until
// the stop flag is set; destroying the producer sets the flag and joins it.
class FrameProducer {
public:
    // Returns once capture has started, or with the reason it could not.
    // `on_end` hears of a capture that ends by itself afterwards ("screen
    // capture ended", with the reason as its cause, or "screen capture crashed:
    // {}"), unless the stop flag was set first.
    static veltor::Result<std::unique_ptr<FrameProducer>> start(const PipelineConfig& cfg,
                                                                std::shared_ptr<FrameSlot> slot,
                                                                std::shared_ptr<StopFlag> stop,
                                                                FailureHandler on_end = {});
    // The same with another screen-capture component than the system's.
    static veltor::Result<std::unique_ptr<FrameProducer>> start(const PipelineConfig& cfg,
                                                                std::shared_ptr<FrameSlot> slot,
                                                                std::shared_ptr<StopFlag> stop,
                                                                platform::ScreenCapture& screen,
                                                                FailureHandler on_end = {});
    ~FrameProducer();
    FrameProducer(const FrameProducer&) = delete;

    // Asks for a frame at once rather than at the producer's own pace;
    // whether one will follow. The test pattern keeps its own pace.
    bool request_frame();

    // The size of the first frame, when known before it is made.
    std::optional<platform::FrameSize> first_frame_size() const;

    FrameProducer& operator=(const FrameProducer&) = delete;

private:
    explicit FrameProducer(std::shared_ptr<StopFlag> stop);

    std::shared_ptr<StopFlag> stop_;
    std::unique_ptr<platform::CaptureStream> stream_;
    std::thread pattern_;
};

// Encoded frames that may wait for the network. More would only let a viewer
// on a slow link fall further behind; when the queue is full the encoder drops
// the frame and makes the next one a key frame instead.
inline constexpr std::size_t kFrameQueueCapacity = 3;

class FrameQueueSender;

// The one receiving end, read by the session's frame writer: try_receive, or
// async_receive without holding a thread, which gives nothing once the queue
// is empty and every sending end is gone (see veltor::Receiver). Destroying
// it closes the queue for the senders and drops the frames in it.
using FrameQueueReceiver = veltor::Receiver<EncodedFrame>;

// A new queue of encoded frames between one encode thread and one session:
// its first sending end and its receiving end.
std::pair<FrameQueueSender, FrameQueueReceiver> frame_queue(std::size_t capacity = kFrameQueueCapacity);

// A sending end. Copies share the queue; once every copy is gone the queue is
// closed and its receiver sees the end after the frames still in it. Sending
// never waits and may happen on any thread.
class FrameQueueSender final : public FrameSender {
public:
    // Full when the queue holds its capacity, Closed once the receiver is gone.
    Offer try_send(EncodedFrame frame) override { return sender_.try_send(std::move(frame)); }
    bool full() const override { return sender_.full(); }

private:
    friend std::pair<FrameQueueSender, FrameQueueReceiver> frame_queue(std::size_t capacity);
    explicit FrameQueueSender(veltor::Sender<EncodedFrame> sender) : sender_(std::move(sender)) {}
    veltor::Sender<EncodedFrame> sender_;
};

// A running pipeline: a producer thread filling the latest-frame slot and the
// thread "veltor-encode" encoding the newest frame cfg.fps times a second into
// the session's frame queue.
class Pipeline {
public:
    Pipeline(Pipeline&& other) noexcept;
    Pipeline& operator=(Pipeline&& other) noexcept;
    // Sets the stop flag and joins the threads, which notice it within one
    // tick or one frame.
    ~Pipeline();

private:
    struct Threads;
    explicit Pipeline(std::unique_ptr<Threads> threads);
    friend veltor::Result<Pipeline> start(const PipelineConfig& cfg, FrameQueueSender frames,
                                          std::shared_ptr<std::atomic<bool>> keyframe,
                                          std::shared_ptr<std::atomic<std::uint32_t>> target_bitrate,
                                          FailureHandler on_failure, platform::ScreenCapture& screen,
                                          std::shared_ptr<encoder::BackendMaker> backends);
    std::unique_ptr<Threads> threads_;
};

// Starts the pipeline of one session with the system's screen capture and
// encoders. Returns once screen capture has started, or with the reason it
// could not; with the test pattern at once. `keyframe` asks for a key frame
// (the pipeline sets it itself first and whenever the queue is full);
// `target_bitrate` is followed before every frame. `on_failure` hears, at most
// once, why a started pipeline stopped delivering a live picture: the encode
// loop ended with an error (such as "no frames captured within 5s"), or the
// capture ended by itself.
veltor::Result<Pipeline> start(const PipelineConfig& cfg, FrameQueueSender frames,
                               std::shared_ptr<std::atomic<bool>> keyframe,
                               std::shared_ptr<std::atomic<std::uint32_t>> target_bitrate, FailureHandler on_failure);

// The same with another screen-capture component and other encoders.
veltor::Result<Pipeline> start(const PipelineConfig& cfg, FrameQueueSender frames,
                               std::shared_ptr<std::atomic<bool>> keyframe,
                               std::shared_ptr<std::atomic<std::uint32_t>> target_bitrate, FailureHandler on_failure,
                               platform::ScreenCapture& screen, std::shared_ptr<encoder::BackendMaker> backends);

// Whether screen capture is supported and permitted, asking the system for the
// permission where it has one and it is not yet granted.
bool request_screen_permission();

// Whether screen capture is supported and already permitted; never asks.
bool screen_permission_granted();

}  // namespace veltor_agent::pipeline
