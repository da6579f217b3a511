// The screen-capture component: frames of the main display as tightly packed
// BGRA rows, delivered on a thread of the capture's own. The pipeline and
// screenshots depend on this interface only; the X11 layer serves it here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "veltor/error.hpp"
#include "veltor/shared_bytes.hpp"

namespace veltor_agent::platform {

// The reasons a capture cannot be started. The error of ScreenCapture::start
// carries one of them as its code and its message, with the details as its
// causes (see refused()), or the system's message, without a code, when the
// capture's thread cannot be started.
inline constexpr std::string_view kNotSupported = "NotSupported";
inline constexpr std::string_view kPermissionNotGranted = "PermissionNotGranted";

// The error of a capture refused for `reason`, with `detail` as its cause.
veltor::Error refused(std::string_view reason, std::optional<veltor::Error> detail = std::nullopt);

// The largest frame a capture delivers: at most 1280, 1920 or 2560 pixels
// wide, or the display's own size (see output_size).
enum class Resolution { P720, P1080, P1440, Native };

// What to capture. The target is always the main display, the pixels always
// BGRA, with no crop, no excluded windows and no click highlighting.
struct CaptureOptions {
    std::uint32_t fps = 30;
    bool show_cursor = true;
    Resolution resolution = Resolution::P1080;
};

// One picture: width * height pixels of 4 bytes (blue, green, red, alpha),
// rows of exactly width * 4 bytes, top row first. The alpha byte of a
// captured screen is whatever the system leaves there (X leaves it undefined
// on a depth-24 screen): readers use blue, green and red only, which spares
// the capture a pass over every pixel. The bytes may be the capture's own
// memory, lent to the frame until its last copy is gone.
struct BgraFrame {
    std::int32_t width = 0;
    std::int32_t height = 0;
    veltor::SharedBytes bytes;
    // Made at once because a screen that had been still changed: the first
    // sign of a person's input, worth sending now rather than at the next
    // frame's turn. Only a capture that can tell when the screen changes
    // sets it, and only once per change after a still frame.
    bool prompt = false;
    // The input-to-frame trial whose change this frame is the first to show
    // (see trial_trace.hpp); 0 for none.
    std::uint64_t trial = 0;
};

// Whether `frame` is a whole picture worth showing. Smaller frames are what a
// capture yields while a display is being set up or torn down.
bool usable(const BgraFrame& frame);

// Why a capture ended by itself.
struct StreamEnd {
    veltor::Error reason;
    // An exception or a like fault ended it, rather than the display going away.
    bool fault = false;
};

// Where a capture delivers. Both run on the capture's own thread and must only
// hand work over.
struct CaptureSink {
    // Every frame; returning false ends the capture.
    std::function<bool(BgraFrame&&)> on_frame;
    // Once, when the capture ends by itself; never after stop() or after
    // on_frame returned false.
    std::function<void(const StreamEnd&)> on_end;
};

struct FrameSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const FrameSize&) const = default;
};

// A running capture. Destroying it stops it.
class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    // Ends the capture and joins its thread; the sink is not called once this
    // returns. Safe to call more than once.
    virtual void stop() = 0;
    // Asks for the next frame at once rather than at the capture's own pace;
    // whether one will follow. Safe from any thread. A capture that cannot
    // be hurried keeps its pace.
    virtual bool capture_now() { return false; }
    // The size of the first frame, when the capture knows it before that
    // frame is read, so that the encoder can get ready meanwhile.
    virtual std::optional<FrameSize> first_frame_size() const { return std::nullopt; }
};

class ScreenCapture {
public:
    virtual ~ScreenCapture() = default;
    // Whether this system offers screen capture to the process at all.
    virtual bool supported() = 0;
    // Whether capture is already permitted; never prompts.
    virtual bool has_permission() = 0;
    // Asks for permission where the system has such a thing; whether it is granted.
    virtual bool request_permission() = 0;
    // Starts capturing at options.fps on the thread "veltor-capture"; the first
    // frame follows at once.
    virtual veltor::Result<std::unique_ptr<CaptureStream>> start(const CaptureOptions& options,
                                                                 CaptureSink sink) = 0;
};

// The component of this system (X11 through xcb on Linux).
ScreenCapture& system_screen_capture();

// The size of the frames delivered for a display of `display` pixels. 720, 1080
// and 1440 cap the width at 1280, 1920 and 2560 with the height following the
// display's aspect ratio; native keeps the display's size. Never larger than the
// display; both sides rounded down to even numbers.
FrameSize output_size(FrameSize display, Resolution resolution);

}  // namespace veltor_agent::platform
