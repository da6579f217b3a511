// The encode loop: what one tick of the encode thread does with the newest
// captured frame. It decides which backend to use, when to rebuild it or give
// up on hardware, follows bitrate changes, and hands each access unit to the
// session's frame queue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "veltor/channel.hpp"
#include "veltor/error.hpp"
#include "veltor_agent/media/encoder.hpp"

namespace veltor_agent::pipeline {

// One item of a session's frame queue: an H.264 access unit in Annex-B form
// (never empty) and the encode interval it covers.
struct EncodedFrame {
    std::vector<std::uint8_t> data;
    std::chrono::microseconds duration{};
    // The input-to-frame trial this frame is the first to show; 0 for none.
    std::uint64_t trial = 0;
};

// A BGRA frame as captured: rows of width * 4 bytes one after another, at
// least width * height * 4 bytes.
struct FrameView {
    std::span<const std::uint8_t> bgra;
    std::size_t width = 0;
    std::size_t height = 0;
    // The input-to-frame trial the frame is the first to show; 0 for none.
    std::uint64_t trial = 0;
};

using Offer = veltor::SendResult;

// The sending end of the session's frame queue of at most 3 frames.
class FrameSender {
public:
    virtual ~FrameSender() = default;
    // Never waits: a full queue refuses the frame, and so does a closed one
    // (the session's receiving end is gone).
    virtual Offer try_send(EncodedFrame frame) = 0;
    // Whether a frame sent now would be refused as Full.
    virtual bool full() const = 0;
};

// What the encode thread does after a tick.
enum class Tick {
    Paced,        // wait for the tick's deadline
    NoFrame,      // the slot was empty: sleep 10 ms, then start the next tick from now
    Immediately,  // start the next tick at once, without pacing
    QueueClosed,  // end the loop without error
};

// The state of one encode loop and what one tick does with the newest frame,
// without the clock: the encode thread paces the ticks.
class EncodeLoop {
public:
    // `keyframe` and `target_bitrate` are the session's; `frames` its queue.
    // All four must outlive the loop. An fps of 0 counts as 1.
    EncodeLoop(std::uint32_t fps, std::uint32_t bitrate_bps, encoder::BackendMaker& maker, std::atomic<bool>& keyframe,
               const std::atomic<std::uint32_t>& target_bitrate, FrameSender& frames);

    // 1,000,000 / fps microseconds; the duration of every encoded frame.
    std::chrono::microseconds interval() const { return interval_; }

    // One tick with the slot's frame, or nullptr when the slot is empty. An
    // error ends the loop.
    veltor::Result<Tick> tick(const FrameView* frame);

    // Makes the encoder for frames of `width` x `height` before the first
    // one comes, so that making it overlaps with capturing that frame. An
    // error ends the loop, as it would at the first tick.
    veltor::Status prepare(std::size_t width, std::size_t height);

private:
    veltor::Status ensure_backend(std::size_t width, std::size_t height, std::size_t raw_width,
                                  std::size_t raw_height);
    std::span<const std::uint8_t> picture_of(const FrameView& frame, std::size_t width, std::size_t height);
    veltor::Result<Tick> on_failure(const veltor::Error& error, std::size_t width, std::size_t height);

    std::uint32_t fps_;
    std::chrono::microseconds interval_;
    encoder::BackendMaker& maker_;
    std::atomic<bool>& keyframe_;
    const std::atomic<std::uint32_t>& target_bitrate_;
    FrameSender& frames_;

    std::unique_ptr<encoder::Backend> backend_;
    std::size_t width_ = 0;
    std::size_t height_ = 0;
    std::uint32_t current_bitrate_;
    bool hardware_allowed_ = true;
    std::uint32_t empty_polls_ = 0;
    std::uint32_t failures_ = 0;
    std::vector<std::uint8_t> cropped_;
    // A still screen's frame is encoded again at every tick; only its first
    // encoding belongs to its trial.
    std::uint64_t last_trial_ = 0;
};

}  // namespace veltor_agent::pipeline
