#include "veltor_agent/session/shot.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/jpeg_encoder.hpp"
#include "platform/screen_capture.hpp"
#include "platform/wording.hpp"
#include "veltor/channel.hpp"
#include "veltor_agent/platform/thread_name.hpp"

namespace veltor_agent::shot {
namespace {

using Clock = std::chrono::steady_clock;
using pipeline::CapturedFrame;

constexpr std::string_view kTimedOut = "screen capture timed out";
constexpr std::string_view kNotSupported = "screen capture is not supported on this platform";
const std::string_view kNoPermission = platform::wording::kScreenPermissionForScreenshot;
constexpr std::string_view kNoFrame = "no screen frame arrived within 8s";
const std::string kCaptureFault = "screen capture failed: " + std::string(platform::wording::kNoScreenShown);

constexpr std::uint64_t kMinWidth = 160;
constexpr std::uint64_t kMaxWidth = 7680;
constexpr int kMinQuality = 30;
constexpr int kMaxQuality = 95;

// One frame is all a screenshot needs, so the stream runs slowly: a fast one
// would only grab pictures that are thrown away while the first is handed on.
platform::CaptureOptions screenshot_options() {
    platform::CaptureOptions options;
    options.fps = 5;
    options.show_cursor = true;
    options.resolution = platform::Resolution::Native;
    return options;
}

// The first usable frame of one capture, or how the capture ended before it:
// whichever comes first is kept. The sink holds the sending end.
using FirstFrame = veltor::OneShotSender<veltor::Result<CapturedFrame>>;

platform::CaptureSink sink_into(const FirstFrame& first) {
    platform::CaptureSink sink;
    sink.on_frame = [first](platform::BgraFrame&& frame) {
        if (!platform::usable(frame)) return true;
        const auto width = std::size_t(frame.width);
        const auto height = std::size_t(frame.height);
        (void)first.set(CapturedFrame{width, height, frame.bytes.first(width * height * 4)});
        return false;
    };
    sink.on_end = [first](const platform::StreamEnd& why) {
        (void)first.set(veltor::Error(std::string(why.fault ? kCaptureFault : kNoFrame)));
    };
    return sink;
}

// The component's reason in the text, its details as the causes, and its
// code kept for whoever acts on it.
veltor::Error start_failure(const veltor::Error& error) {
    const std::string message = "could not start screen capture: " + error.message();
    veltor::Error failure = error.cause() != nullptr ? error.cause()->context(message) : veltor::Error(message);
    return std::move(failure).with_code(error.code());
}

veltor::Result<CapturedFrame> capture_first_frame(platform::ScreenCapture& screen,
                                                  std::chrono::milliseconds first_frame_limit) {
    if (!screen.supported()) return veltor::Error(std::string(kNotSupported));
    if (!screen.has_permission() && !screen.request_permission()) return veltor::Error(std::string(kNoPermission));
    auto [first, arrived] = veltor::one_shot<veltor::Result<CapturedFrame>>();
    auto stream = screen.start(screenshot_options(), sink_into(first));
    if (!stream) return start_failure(stream.error());
    (void)arrived.wait_until(Clock::now() + first_frame_limit);
    (*stream)->stop();
    // Nothing in time, or a stream that let go of its sink without a word.
    if (auto frame = arrived.take()) return std::move(*frame);
    return veltor::Error(std::string(kNoFrame));
}

// Whatever goes wrong inside, the waiting caller hears of it.
veltor::Result<CapturedFrame> capture_first_frame_guarded(platform::ScreenCapture& screen,
                                                          std::chrono::milliseconds first_frame_limit) {
    try {
        return capture_first_frame(screen, first_frame_limit);
    } catch (...) {
        return veltor::Error(std::string(kCaptureFault));
    }
}

// The capture thread's ends: its result, and, by letting go of `alive` when
// it finishes, the news that it has ended.
struct CaptureThread {
    veltor::OneShotSender<veltor::Result<CapturedFrame>> result;
    veltor::OneShotSender<bool> alive;
};

void run_capture_thread(platform::ScreenCapture& screen, std::chrono::milliseconds first_frame_limit,
                        CaptureThread ends) {
    platform::name_this_thread("veltor-shot");
    (void)ends.result.set(capture_first_frame_guarded(screen, first_frame_limit));
}

void bgra_row_to_rgb(const std::uint8_t* bgra, std::uint8_t* rgb, std::size_t pixels) {
    for (std::size_t x = 0; x < pixels; ++x, bgra += 4, rgb += 3) {
        rgb[0] = bgra[2];
        rgb[1] = bgra[1];
        rgb[2] = bgra[0];
    }
}

// floor(sum / count) for many sums over one count. A multiplication by the
// reciprocal, put right where rounding left it one off, costs a fraction of a
// hardware division, and there are three per output pixel.
class Divider {
public:
    explicit Divider(std::uint64_t count) : count_(count), inverse_(1.0 / static_cast<double>(count)) {}

    std::uint64_t operator()(std::uint64_t sum) const {
        const auto quotient = static_cast<std::uint64_t>(static_cast<double>(sum) * inverse_);
        if (quotient * count_ > sum) return quotient - 1;
        if ((quotient + 1) * count_ <= sum) return quotient + 1;
        return quotient;
    }

private:
    std::uint64_t count_;
    double inverse_;
};

// Box i of n over `length` source pixels: [first, last).
struct Span {
    std::size_t first;
    std::size_t last;
};

Span box(std::size_t i, std::size_t n, std::size_t length) {
    const std::size_t first = i * length / n;
    const std::size_t last = std::clamp((i + 1) * length / n, first + 1, length);
    return {first, last};
}

}  // namespace

pipeline::CapturedFrame test_picture() { return pipeline::draw_pattern_picture(90, 100); }

Size target_size(Size source, std::uint64_t max_width) {
    const auto width = static_cast<std::uint32_t>(std::clamp(max_width, kMinWidth, kMaxWidth));
    if (source.width <= width) return source;
    const std::uint64_t height = std::uint64_t{source.height} * width / source.width;
    return {width, static_cast<std::uint32_t>(std::max<std::uint64_t>(height, 1))};
}

int jpeg_quality(std::uint8_t quality) { return std::clamp<int>(quality, kMinQuality, kMaxQuality); }

std::vector<std::uint8_t> box_scale_to_rgb(const pipeline::CapturedFrame& source, Size target) {
    const std::size_t src_width = source.width;
    const std::size_t src_height = source.height;
    const std::size_t width = target.width;
    const std::size_t height = target.height;
    std::vector<std::uint8_t> rgb(width * height * 3);
    const std::size_t src_stride = src_width * 4;
    if (width == src_width && height == src_height) {
        for (std::size_t y = 0; y < height; ++y) {
            bgra_row_to_rgb(source.bgra.data() + y * src_stride, rgb.data() + y * width * 3, width);
        }
        return rgb;
    }

    std::vector<Span> columns(width);
    for (std::size_t i = 0; i < width; ++i) columns[i] = box(i, width, src_width);
    // Boxes of one row differ in width by one pixel at most.
    std::size_t narrowest = src_width;
    std::size_t widest = 1;
    for (const Span& cols : columns) {
        narrowest = std::min(narrowest, cols.last - cols.first);
        widest = std::max(widest, cols.last - cols.first);
    }
    std::vector<Divider> divide_by_width;
    // Sums of blue, green and red down the rows of one output row's boxes.
    std::vector<std::uint64_t> column_sums(src_width * 3);
    std::uint8_t* out = rgb.data();
    for (std::size_t o = 0; o < height; ++o) {
        const Span rows = box(o, height, src_height);
        std::fill(column_sums.begin(), column_sums.end(), 0);
        for (std::size_t y = rows.first; y < rows.last; ++y) {
            const std::uint8_t* px = source.bgra.data() + y * src_stride;
            std::uint64_t* sum = column_sums.data();
            for (std::size_t x = 0; x < src_width; ++x, px += 4, sum += 3) {
                sum[0] += px[0];
                sum[1] += px[1];
                sum[2] += px[2];
            }
        }
        divide_by_width.clear();
        for (std::size_t w = narrowest; w <= widest; ++w) divide_by_width.emplace_back(w * (rows.last - rows.first));
        for (const Span& cols : columns) {
            std::uint64_t blue = 0;
            std::uint64_t green = 0;
            std::uint64_t red = 0;
            for (std::size_t x = cols.first; x < cols.last; ++x) {
                blue += column_sums[x * 3];
                green += column_sums[x * 3 + 1];
                red += column_sums[x * 3 + 2];
            }
            const Divider& divide = divide_by_width[cols.last - cols.first - narrowest];
            *out++ = static_cast<std::uint8_t>(divide(red));
            *out++ = static_cast<std::uint8_t>(divide(green));
            *out++ = static_cast<std::uint8_t>(divide(blue));
        }
    }
    return rgb;
}

veltor::Result<pipeline::CapturedFrame> grab(platform::ScreenCapture& screen, const Deadlines& deadlines) {
    // One screen capture at a time, process-wide.
    static std::mutex LOCK;
    // Ready once the capture thread started last has ended. Guarded by LOCK.
    static std::optional<veltor::OneShotReceiver<bool>> last_thread;

    std::lock_guard lock(LOCK);
    const auto deadline = Clock::now() + deadlines.result;
    // A thread whose caller gave up may be stuck inside the capture component;
    // starting another beside it would only add a second stuck thread.
    if (last_thread && !last_thread->wait_until(deadline)) return veltor::Error(std::string(kTimedOut));
    auto [result, delivered] = veltor::one_shot<veltor::Result<CapturedFrame>>();
    auto [alive, ended] = veltor::one_shot<bool>();
    try {
        std::thread(run_capture_thread, std::ref(screen), deadlines.first_frame,
                    CaptureThread{std::move(result), std::move(alive)})
            .detach();
    } catch (const std::system_error& e) {
        return veltor::Error(e.code().message());
    }
    last_thread = std::move(ended);
    // A result that comes after the deadline is dropped with the thread's end.
    (void)delivered.wait_until(deadline);
    if (auto frame = delivered.take()) return std::move(*frame);
    return veltor::Error(std::string(kTimedOut));
}

veltor::Result<Shot> capture(const pipeline::PipelineConfig& cfg, std::uint64_t max_width, std::uint8_t quality,
                             platform::ScreenCapture& screen, const Deadlines& deadlines) {
    const auto source = cfg.test_pattern ? veltor::Result<CapturedFrame>(test_picture()) : grab(screen, deadlines);
    if (!source) return source.error();
    const Size source_size{static_cast<std::uint32_t>(source->width), static_cast<std::uint32_t>(source->height)};
    const Size size = target_size(source_size, max_width);
    const std::vector<std::uint8_t> rgb = box_scale_to_rgb(*source, size);
    auto jpeg = platform::encode_jpeg(rgb, size.width, size.height, jpeg_quality(quality));
    if (!jpeg) return veltor::Error("jpeg encode failed: " + jpeg.error().message());
    return Shot{std::move(*jpeg), size.width, size.height, source_size.width, source_size.height};
}

veltor::Result<Shot> capture(const pipeline::PipelineConfig& cfg, std::uint64_t max_width, std::uint8_t quality) {
    return capture(cfg, max_width, quality, platform::system_screen_capture(), Deadlines{});
}

}  // namespace veltor_agent::shot
