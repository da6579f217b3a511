#include "veltor_agent/media/encode_loop.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/trial_trace.hpp"
#include "veltor/log.hpp"

namespace veltor_agent::pipeline {
namespace {

using encoder::Backend;
using encoder::BackendMaker;
using encoder::make_backend;

// 500 polls of 10 ms: capture has had five seconds to deliver a first frame.
constexpr std::uint32_t MAX_EMPTY_POLLS = 500;
constexpr std::uint32_t MAX_FAILURES = 20;
// Past this many consecutive failures the hardware encoder is not trusted
// again in this pipeline.
constexpr std::uint32_t MAX_HARDWARE_FAILURES = 2;

std::uint32_t distance(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : b - a; }

void mark(std::uint64_t trial, std::string_view stage) {
    if (trial != 0) platform::trial::mark(*veltor::log::get("veltor_agent::pipeline"), trial, stage);
}

}  // namespace

EncodeLoop::EncodeLoop(std::uint32_t fps, std::uint32_t bitrate_bps, BackendMaker& maker,
                       std::atomic<bool>& keyframe, const std::atomic<std::uint32_t>& target_bitrate,
                       FrameSender& frames)
    : fps_(std::max<std::uint32_t>(fps, 1)),
      interval_(1'000'000 / fps_),
      maker_(maker),
      keyframe_(keyframe),
      target_bitrate_(target_bitrate),
      frames_(frames),
      current_bitrate_(bitrate_bps) {}

veltor::Result<Tick> EncodeLoop::tick(const FrameView* frame) {
    if (frame == nullptr) {
        if (++empty_polls_ > MAX_EMPTY_POLLS) return veltor::Error("no frames captured within 5s");
        return Tick::NoFrame;
    }
    const std::size_t width = frame->width & ~std::size_t{1};
    const std::size_t height = frame->height & ~std::size_t{1};
    if (auto made = ensure_backend(width, height, frame->width, frame->height); !made) return made.error();

    const std::uint32_t target = std::max<std::uint32_t>(target_bitrate_.load(), 1);
    // In 64 bits: twenty times a difference of 32-bit values does not fit 32.
    if (std::uint64_t{20} * distance(target, current_bitrate_) > current_bitrate_) {
        veltor::log::get("veltor_agent::pipeline")
            ->info("bitrate {} -> {} kbps", current_bitrate_ / 1000, target / 1000);
        current_bitrate_ = target;
        if (!backend_->retarget(target)) {
            backend_.reset();
            return Tick::Immediately;
        }
    }

    // The session holds frames back until its connection is up, and a slow
    // network fills the queue too: a frame encoded now would be dropped and
    // force a costly key frame. A frame never encoded breaks no reference,
    // so the loop waits for room instead, and a key frame asked for stays
    // asked for.
    if (frames_.full()) return Tick::Paced;
    const std::uint64_t trial = frame->trial != last_trial_ ? frame->trial : 0;
    if (trial != 0) last_trial_ = trial;
    mark(trial, "encoder in");
    const std::span<const std::uint8_t> picture = picture_of(*frame, width, height);
    const bool key = keyframe_.exchange(false);
    auto encoded = [&] {
        const platform::trial::Current working_for(trial);
        return backend_->encode(picture, width, height, key);
    }();
    if (!encoded) return on_failure(encoded.error(), width, height);
    mark(trial, "encoder out");
    failures_ = 0;
    if (!encoded->empty()) {
        switch (frames_.try_send({std::move(*encoded), interval_, trial})) {
            case Offer::Sent:
                break;
            case Offer::Full:
                // The viewer misses this frame; the next one must not depend on it.
                keyframe_.store(true);
                break;
            case Offer::Closed:
                return Tick::QueueClosed;
        }
    }
    return Tick::Paced;
}

veltor::Status EncodeLoop::prepare(std::size_t width, std::size_t height) {
    return ensure_backend(width & ~std::size_t{1}, height & ~std::size_t{1}, width, height);
}

veltor::Status EncodeLoop::ensure_backend(std::size_t width, std::size_t height, std::size_t raw_width,
                                          std::size_t raw_height) {
    if (backend_ && width == width_ && height == height_) return {};
    auto made = make_backend(maker_, hardware_allowed_, width, height, fps_, current_bitrate_);
    if (!made) return made.error();
    veltor::log::get("veltor_agent::pipeline")
        ->info("capture size {}x{} (raw {}x{}); encoder: {}", width, height, raw_width, raw_height,
               (*made)->display_name());
    backend_ = std::move(*made);
    width_ = width;
    height_ = height;
    keyframe_.store(true);
    return {};
}

// Frames with even sides are used in place; odd sides lose their last column
// or row, which costs a copy of every row.
std::span<const std::uint8_t> EncodeLoop::picture_of(const FrameView& frame, std::size_t width,
                                                     std::size_t height) {
    const std::size_t row = width * 4;
    if (width == frame.width && height == frame.height) return frame.bgra.first(row * height);
    cropped_.resize(row * height);
    for (std::size_t y = 0; y < height; ++y) {
        std::memcpy(cropped_.data() + y * row, frame.bgra.data() + y * frame.width * 4, row);
    }
    return cropped_;
}

veltor::Result<Tick> EncodeLoop::on_failure(const veltor::Error& error, std::size_t width, std::size_t height) {
    ++failures_;
    const auto log = veltor::log::get("veltor_agent::pipeline");
    log->warn("{} error ({}) at {}x{}: {}; rebuilding", backend_->display_name(), failures_, width, height,
              error.full());
    if (failures_ > MAX_FAILURES) return error.context("encoder keeps failing");
    if (backend_->kind() == Backend::Kind::Hardware && failures_ > MAX_HARDWARE_FAILURES) {
        log->warn("hardware encoder keeps failing: switching to software for this session");
        hardware_allowed_ = false;
    }
    backend_.reset();
    keyframe_.store(true);
    return Tick::Immediately;
}

}  // namespace veltor_agent::pipeline
