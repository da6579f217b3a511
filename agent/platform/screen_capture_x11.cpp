// Screen capture on X11 through xcb: the root window of the default screen is
// read through MIT-SHM (plain GetImage where the server cannot share memory
// with us), the cursor is drawn in from XFixes, and the picture is cropped or
// scaled to the requested size. Only xcb is used: Xlib's default I/O error
// handler would end the whole process when the X server goes away, whereas a
// broken xcb connection only ends the capture.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <libyuv/scale_argb.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "screen_capture.hpp"
#include "thread_name.hpp"
#include "veltor/channel.hpp"
#include "xcb_connection.hpp"

namespace veltor_agent::platform {
namespace {

static_assert(std::endian::native == std::endian::little, "pixels are handled as little-endian words");

using x11::Connection;
using x11::display_name;
using x11::has_extension;
using x11::Reply;
using x11::screen_of;

veltor::Error not_supported(std::string detail) { return refused(kNotSupported, veltor::Error(std::move(detail))); }

// The bytes of one row of a ZPixmap image `width` pixels wide at 32 bits per
// pixel: rows are padded to the server's scanline unit.
std::size_t row_bytes(std::uint32_t width, std::uint32_t scanline_pad_bits) {
    const std::size_t bits = std::size_t{width} * 32;
    const std::size_t pad = std::max<std::uint32_t>(scanline_pad_bits, 8);
    return (bits + pad - 1) / pad * pad / 8;
}

// The scanline pad of the screen's images, when its pixels are 32-bit words
// with blue in the lowest byte (what the pipeline takes without conversion).
veltor::Result<std::uint32_t> bgrx_scanline_pad(xcb_connection_t* conn, const xcb_screen_t& screen) {
    const xcb_setup_t* setup = xcb_get_setup(conn);
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
        return not_supported("the X server sends images most significant byte first");
    }
    std::optional<std::uint32_t> pad;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f)) {
        if (f.data->depth == screen.root_depth && f.data->bits_per_pixel == 32) pad = f.data->scanline_pad;
    }
    bool bgrx_visual = false;
    for (auto d = xcb_screen_allowed_depths_iterator(&screen); d.rem > 0; xcb_depth_next(&d)) {
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
            if (v.data->visual_id != screen.root_visual) continue;
            bgrx_visual = v.data->red_mask == 0xff0000 && v.data->green_mask == 0xff00 && v.data->blue_mask == 0xff;
        }
    }
    if (!pad || !bgrx_visual) {
        return not_supported("the X screen's pixels (depth " + std::to_string(screen.root_depth) +
                             ") are not 32-bit blue-green-red words");
    }
    return *pad;
}

// Draws a premultiplied ARGB cursor image over the picture, clipped to it.
void draw_cursor(std::uint8_t* image, std::size_t stride, std::uint32_t width, std::uint32_t height,
                 const xcb_xfixes_get_cursor_image_reply_t& cursor) {
    const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(&cursor);
    const int left = cursor.x - cursor.xhot;
    const int top = cursor.y - cursor.yhot;
    for (int cy = 0; cy < cursor.height; ++cy) {
        const long y = long{top} + cy;
        if (y < 0 || y >= static_cast<long>(height)) continue;
        for (int cx = 0; cx < cursor.width; ++cx) {
            const long x = long{left} + cx;
            if (x < 0 || x >= static_cast<long>(width)) continue;
            const std::uint32_t argb = pixels[static_cast<std::size_t>(cy) * cursor.width + cx];
            const std::uint32_t alpha = argb >> 24;
            if (alpha == 0) continue;
            std::uint8_t* px = image + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
            for (int channel = 0; channel < 3; ++channel) {
                const std::uint32_t src = (argb >> (8 * channel)) & 0xff;
                const std::uint32_t under = (px[channel] * (255 - alpha) + 127) / 255;
                px[channel] = static_cast<std::uint8_t>(std::min<std::uint32_t>(src + under, 255));
            }
        }
    }
}

// Copies `pixels` 32-bit pixels with alpha set to 255: X leaves the fourth
// byte of a depth-24 pixel undefined. `src` may equal `dst`.
void copy_opaque(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
    for (std::size_t i = 0; i < pixels; ++i) {
        std::uint32_t p;
        std::memcpy(&p, src + i * 4, 4);
        p |= 0xff000000u;
        std::memcpy(dst + i * 4, &p, 4);
    }
}

// A System V shared-memory segment that the X server writes images into.
class SharedImage {
public:
    ~SharedImage() { release(); }

    // Attaches a new segment of `size` bytes; false when the server cannot use
    // it (it runs on another machine or in another IPC namespace).
    bool attach(xcb_connection_t* conn, std::size_t size) {
        release();
        const int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id < 0) return false;
        void* addr = ::shmat(id, nullptr, 0);
        if (addr == reinterpret_cast<void*>(-1)) {
            ::shmctl(id, IPC_RMID, nullptr);
            return false;
        }
        const xcb_shm_seg_t seg = xcb_generate_id(conn);
        Reply<xcb_generic_error_t> error(xcb_request_check(conn, xcb_shm_attach_checked(conn, seg, id, 0)));
        // Marked for removal now, so that the segment goes away with the last
        // attachment even if this process dies.
        ::shmctl(id, IPC_RMID, nullptr);
        if (error) {
            ::shmdt(addr);
            return false;
        }
        conn_ = conn;
        seg_ = seg;
        data_ = static_cast<std::uint8_t*>(addr);
        size_ = size;
        return true;
    }

    void release() {
        if (data_ == nullptr) return;
        xcb_shm_detach(conn_, seg_);
        xcb_flush(conn_);
        ::shmdt(data_);
        data_ = nullptr;
        size_ = 0;
    }

    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    xcb_shm_seg_t segment() const { return seg_; }

private:
    xcb_connection_t* conn_ = nullptr;
    xcb_shm_seg_t seg_ = 0;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

class X11Stream final : public CaptureStream {
public:
    X11Stream(Connection conn, const xcb_screen_t& screen, std::uint32_t scanline_pad, const CaptureOptions& options,
              CaptureSink sink)
        : conn_(std::move(conn)),
          root_(screen.root),
          width_(screen.width_in_pixels),
          height_(screen.height_in_pixels),
          scanline_pad_(scanline_pad),
          options_(options),
          sink_(std::move(sink)) {
        use_shm_ = has_extension(conn_.get(), &xcb_shm_id);
        cursor_ = options_.show_cursor && enable_xfixes();
        // Size changes of the screen arrive as ConfigureNotify on the root.
        const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(conn_.get(), root_, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(conn_.get());
    }

    ~X11Stream() override { stop(); }

    veltor::Status run_thread() {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            return veltor::Error(e.code().message());
        }
        return {};
    }

    void stop() override {
        stopping_.set();
        if (thread_.joinable()) thread_.join();
    }

private:
    bool enable_xfixes() {
        if (!has_extension(conn_.get(), &xcb_xfixes_id)) return false;
        // The server answers XFixes requests only after the client has said
        // which version it speaks; cursor images need version 1.
        Reply<xcb_xfixes_query_version_reply_t> version(xcb_xfixes_query_version_reply(
            conn_.get(), xcb_xfixes_query_version(conn_.get(), XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION),
            nullptr));
        return version != nullptr && version->major_version >= 1;
    }

    void run() {
        name_this_thread("veltor-capture");
        try {
            capture_loop();
        } catch (const std::exception& e) {
            end({veltor::Error(e.what()), true});
        } catch (...) {
            end({veltor::Error("unknown"), true});
        }
    }

    void capture_loop() {
        const auto interval = std::chrono::nanoseconds(std::chrono::seconds(1)) / std::max(options_.fps, 1u);
        auto deadline = std::chrono::steady_clock::now();
        while (!stopping()) {
            std::optional<BgraFrame> frame = grab();
            if (xcb_connection_has_error(conn_.get()) != 0) {
                end({veltor::Error("lost the connection to the X display " + display_name()), false});
                return;
            }
            if (frame && !sink_.on_frame(std::move(*frame))) return;
            deadline += interval;
            deadline = std::max(deadline, std::chrono::steady_clock::now());
            (void)stopping_.wait_until(deadline);
        }
    }

    bool stopping() const { return stopping_.is_set(); }

    void end(const StreamEnd& why) {
        if (sink_.on_end && !stopping()) sink_.on_end(why);
    }

    void follow_size_changes() {
        while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(conn_.get())}) {
            if ((event->response_type & 0x7f) != XCB_CONFIGURE_NOTIFY) continue;
            const auto* configure = reinterpret_cast<const xcb_configure_notify_event_t*>(event.get());
            if (configure->window != root_) continue;
            width_ = configure->width;
            height_ = configure->height;
        }
    }

    // One frame of the current screen; nothing when the server refused this
    // read (as it may while the screen changes size).
    std::optional<BgraFrame> grab() {
        follow_size_changes();
        if (width_ == 0 || height_ == 0) return std::nullopt;
        const std::size_t stride = row_bytes(width_, scanline_pad_);
        const std::size_t bytes = stride * height_;
        if (use_shm_ && shm_.size() < bytes && !shm_.attach(conn_.get(), bytes)) use_shm_ = false;

        xcb_connection_t* c = conn_.get();
        const auto w = static_cast<std::uint16_t>(width_);
        const auto h = static_cast<std::uint16_t>(height_);
        std::optional<xcb_shm_get_image_cookie_t> shm_cookie;
        std::optional<xcb_get_image_cookie_t> plain_cookie;
        if (use_shm_) {
            shm_cookie = xcb_shm_get_image(c, root_, 0, 0, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, shm_.segment(), 0);
        } else {
            plain_cookie = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, 0, 0, w, h, ~0u);
        }
        std::optional<xcb_xfixes_get_cursor_image_cookie_t> cursor_cookie;
        if (cursor_) cursor_cookie = xcb_xfixes_get_cursor_image(c);

        std::uint8_t* image = nullptr;
        Reply<xcb_get_image_reply_t> plain;
        if (shm_cookie) {
            Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(c, *shm_cookie, nullptr));
            if (reply) image = shm_.data();
        } else {
            plain.reset(xcb_get_image_reply(c, *plain_cookie, nullptr));
            if (plain && static_cast<std::size_t>(xcb_get_image_data_length(plain.get())) >= bytes) {
                image = xcb_get_image_data(plain.get());
            }
        }
        Reply<xcb_xfixes_get_cursor_image_reply_t> cursor;
        if (cursor_cookie) cursor.reset(xcb_xfixes_get_cursor_image_reply(c, *cursor_cookie, nullptr));

        if (image == nullptr) return std::nullopt;
        if (cursor) draw_cursor(image, stride, width_, height_, *cursor);
        return shape(image, stride);
    }

    // The picture at the requested size, rows tightly packed, alpha 255.
    BgraFrame shape(const std::uint8_t* image, std::size_t stride) const {
        const FrameSize out = output_size({width_, height_}, options_.resolution);
        BgraFrame frame;
        frame.width = static_cast<std::int32_t>(out.width);
        frame.height = static_cast<std::int32_t>(out.height);
        frame.bytes.resize(std::size_t{out.width} * out.height * 4);
        if (frame.bytes.empty()) return frame;
        const std::size_t out_stride = std::size_t{out.width} * 4;
        // Sizes that only drop an odd last row or column are cut, not scaled,
        // so that a native picture stays sharp.
        if (out.width == (width_ & ~1u) && out.height == (height_ & ~1u)) {
            for (std::uint32_t y = 0; y < out.height; ++y) {
                copy_opaque(image + y * stride, frame.bytes.data() + y * out_stride, out.width);
            }
            return frame;
        }
        // Box filtering averages every source pixel into the smaller picture,
        // which keeps thin text legible where bilinear sampling would skip rows.
        libyuv::ARGBScale(image, static_cast<int>(stride), static_cast<int>(width_), static_cast<int>(height_),
                          frame.bytes.data(), static_cast<int>(out_stride), frame.width, frame.height,
                          libyuv::kFilterBox);
        copy_opaque(frame.bytes.data(), frame.bytes.data(), std::size_t{out.width} * out.height);
        return frame;
    }

    Connection conn_;
    xcb_window_t root_;
    std::uint32_t width_;
    std::uint32_t height_;
    std::uint32_t scanline_pad_;
    CaptureOptions options_;
    CaptureSink sink_;
    bool use_shm_ = false;
    bool cursor_ = false;
    SharedImage shm_;

    // Set once by stop(); the capture thread waits on it between frames.
    const veltor::Signal stopping_;
    std::thread thread_;
};

// Opens a connection to the display named by DISPLAY; an unusable one is
// returned as the error (there is no other way to see that there is no X).
veltor::Result<Connection> open_display(int& screen_number) {
    Connection conn(xcb_connect(nullptr, &screen_number));
    if (xcb_connection_has_error(conn.get()) != 0) {
        return not_supported("cannot open the X display " + display_name());
    }
    return conn;
}

class X11ScreenCapture final : public ScreenCapture {
public:
    // The connection that answered stays open: an X server resets when its
    // last client leaves (Xvfb does by default), and a reset would wipe the
    // screen and refuse the capture that follows this check.
    bool supported() override {
        std::lock_guard lock(mutex_);
        const std::string name = display_name();
        if (probe_ && probe_display_ == name) {
            std::free(xcb_get_input_focus_reply(probe_.get(), xcb_get_input_focus(probe_.get()), nullptr));
            if (xcb_connection_has_error(probe_.get()) == 0) return true;
        }
        probe_.reset();
        int screen_number = 0;
        auto conn = open_display(screen_number);
        if (!conn) return false;
        probe_ = std::move(*conn);
        probe_display_ = name;
        return true;
    }

    // X has no per-application screen-recording permission: whoever may open
    // the display may read it.
    bool has_permission() override { return true; }
    bool request_permission() override { return true; }

    veltor::Result<std::unique_ptr<CaptureStream>> start(const CaptureOptions& options, CaptureSink sink) override {
        int screen_number = 0;
        auto conn = open_display(screen_number);
        if (!conn) return conn.error();
        const xcb_screen_t* screen = screen_of(conn->get(), screen_number);
        if (screen == nullptr) return not_supported("the X display " + display_name() + " has no such screen");
        auto pad = bgrx_scanline_pad(conn->get(), *screen);
        if (!pad) return pad.error();
        auto stream = std::make_unique<X11Stream>(std::move(*conn), *screen, *pad, options, std::move(sink));
        if (auto started = stream->run_thread(); !started) return started.error();
        return std::unique_ptr<CaptureStream>(std::move(stream));
    }

private:
    std::mutex mutex_;
    Connection probe_;
    std::string probe_display_;
};

}  // namespace

ScreenCapture& system_screen_capture() {
    static X11ScreenCapture capture;
    return capture;
}

}  // namespace veltor_agent::platform
