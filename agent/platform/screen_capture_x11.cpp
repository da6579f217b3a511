// Screen capture on X11 through xcb: the root window of the default screen is
// read through MIT-SHM (plain GetImage where the server cannot share memory
// with us), the cursor is drawn in from XFixes, and the picture is cropped or
// scaled to the requested size. DAMAGE tells when a still screen changes, so
// that the change is captured at once instead of at the next frame's turn,
// and which rows changed, so that a shared-memory segment is brought up to
// date by reading only the rows that changed since it was last read. A frame
// is handed on in the memory the server wrote it to (a shared-memory segment
// reused once the frame is let go, or the GetImage reply itself): a 1080p
// frame is 8 MB, and copying it, or clearing a new vector for it, cost more
// than the server's own read. Only xcb is used: Xlib's default I/O error
// handler would end the whole process when the X server goes away, whereas a
// broken xcb connection only ends the capture.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <libyuv/scale_argb.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "frame_pace.hpp"
#include "screen_capture.hpp"
#include "screen_changes.hpp"
#include "thread_priority.hpp"
#include "trial_trace.hpp"
#include "veltor/log.hpp"
#include "veltor/shared_bytes.hpp"
#include "veltor_agent/platform/thread_name.hpp"
#include "xcb_connection.hpp"

namespace veltor_agent::platform {
namespace {

static_assert(std::endian::native == std::endian::little, "pixels are handled as little-endian words");

using x11::Connection;
using x11::display_name;
using x11::has_extension;
using x11::Owned;
using x11::screen_of;

spdlog::logger& trial_log() {
    static const auto logger = veltor::log::get("veltor_agent::pipeline");
    return *logger;
}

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

// Memory that frames are delivered in, lent to one frame at a time and used
// again once every copy of that frame is gone.
class FrameMemory {
public:
    virtual ~FrameMemory() = default;
    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    // Whether a frame still holds it. The release that clears the flag comes
    // after the frame's last reader, so memory seen free may be written.
    bool lent() const { return lent_.load(std::memory_order_acquire); }

    // The first `bytes` bytes as a frame's pixels; lent until they are let go.
    static veltor::SharedBytes lend(const std::shared_ptr<FrameMemory>& memory, std::size_t bytes) {
        memory->lent_.store(true, std::memory_order_relaxed);
        std::shared_ptr<const void> loan(memory->data_, [memory](const void*) {
            memory->lent_.store(false, std::memory_order_release);
        });
        return veltor::SharedBytes(std::span<const std::uint8_t>(memory->data_, bytes), std::move(loan));
    }

protected:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;

private:
    std::atomic<bool> lent_{false};
};

// Heap memory for scaled pictures, left uninitialised: the scaler writes all of it.
class HeapMemory final : public FrameMemory {
public:
    explicit HeapMemory(std::size_t size) : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(size)) {
        data_ = bytes_.get();
        size_ = size;
    }

private:
    std::unique_ptr<std::uint8_t[]> bytes_;
};

// Which rows of a picture kept in memory no longer show the screen: rows the
// screen changed in since the memory was last read, and rows the cursor was
// drawn over. Memory never read, or read at another size, is stale throughout.
class StaleRows {
public:
    // Rows [top, bottom), as bands of the picture to read again.
    struct Band {
        std::uint32_t top = 0;
        std::uint32_t bottom = 0;
    };

    // Tracks the rows of a `width` x `height` picture; a size other than the
    // one tracked so far makes every row stale.
    void track(std::uint32_t width, std::uint32_t height) {
        if (width == width_ && rows_.size() == height) return;
        width_ = width;
        rows_.assign(height, 1);
    }

    // Rows [top, bottom) of the screen, which may reach beyond the picture.
    struct Span {
        long top = 0;
        long bottom = 0;
        bool operator==(const Span&) const = default;
    };

    // The rows of `span` within the picture.
    void mark(Span span) {
        const long end = std::min<long>(span.bottom, static_cast<long>(rows_.size()));
        for (long y = std::max(span.top, 0L); y < end; ++y) rows_[static_cast<std::size_t>(y)] = 1;
    }

    void mark_all() { std::fill(rows_.begin(), rows_.end(), 1); }

    // The stale rows as bands, in order, two bands fewer than `gap` rows
    // apart read as one (a request costs the server more than a few rows);
    // every row counts as fresh afterwards.
    std::vector<Band> take(std::uint32_t gap) {
        std::vector<Band> bands;
        for (std::uint32_t y = 0; y < rows_.size(); ++y) {
            if (rows_[y] == 0) continue;
            rows_[y] = 0;
            if (!bands.empty() && y - bands.back().bottom < gap) {
                bands.back().bottom = y + 1;
            } else {
                bands.push_back({y, y + 1});
            }
        }
        return bands;
    }

private:
    std::uint32_t width_ = 0;
    std::vector<std::uint8_t> rows_;
};

// A System V shared-memory segment that the X server writes images into. A
// frame may keep it after the capture has ended: the server lets go of it when
// the stream detaches it (or the connection closes), our mapping when the last
// frame does.
class SharedImage final : public FrameMemory {
public:
    ~SharedImage() override {
        detach();
        ::shmdt(data_);
    }

    // A new segment of `size` bytes attached to the server, or nothing when
    // the server cannot use it (it runs on another machine or in another IPC
    // namespace).
    static std::shared_ptr<SharedImage> attach(xcb_connection_t* conn, std::size_t size) {
        const int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id < 0) return nullptr;
        void* addr = ::shmat(id, nullptr, 0);
        if (addr == reinterpret_cast<void*>(-1)) {
            ::shmctl(id, IPC_RMID, nullptr);
            return nullptr;
        }
        auto image = std::shared_ptr<SharedImage>(new SharedImage(static_cast<std::uint8_t*>(addr), size));
        const xcb_shm_seg_t seg = xcb_generate_id(conn);
        Owned<xcb_generic_error_t> error(xcb_request_check(conn, xcb_shm_attach_checked(conn, seg, id, 0)));
        // Marked for removal now, so that the segment goes away with the last
        // attachment even if this process dies.
        ::shmctl(id, IPC_RMID, nullptr);
        if (error) return nullptr;
        image->conn_ = conn;
        image->segment_ = seg;
        return image;
    }

    // Tells the server to let go; our mapping stays for the frames that hold
    // it. Called by the stream before its connection closes, or when the pool
    // drops the segment while the stream runs.
    void detach() {
        if (conn_ == nullptr) return;
        xcb_shm_detach(conn_, segment_);
        conn_ = nullptr;
    }

    xcb_shm_seg_t segment() const { return segment_; }

    // What of the picture the segment holds must be read again before it is
    // lent to a frame; the capture thread's alone.
    StaleRows stale;

private:
    SharedImage(std::uint8_t* data, std::size_t size) {
        data_ = data;
        size_ = size;
    }
    xcb_connection_t* conn_ = nullptr;
    xcb_shm_seg_t segment_ = 0;
};

// Memory of one kind, reused: the newest frame waits in the pipeline's slot,
// the encoder may hold the one before, and the capture writes a third, so
// four leave one spare.
template <typename Memory>
class MemoryPool {
public:
    static constexpr std::size_t kPooled = 4;

    // Memory of at least `size` bytes that no frame holds, made by `make`
    // when the pool has room; nullptr when frames hold all of it (a consumer
    // keeps more than the pipeline does) or `make` fails.
    template <typename Make>
    std::shared_ptr<Memory> take(std::size_t size, Make&& make) {
        // Memory too small for the screen's size goes once no frame holds it.
        std::erase_if(pool_, [&](const auto& m) { return m->size() < size && !m->lent(); });
        for (const auto& memory : pool_) {
            if (memory->size() >= size && !memory->lent()) return memory;
        }
        if (pool_.size() >= kPooled) return nullptr;
        std::shared_ptr<Memory> made = make(size);
        if (made) pool_.push_back(made);
        return made;
    }

    template <typename Visit>
    void for_each(Visit&& visit) {
        for (const auto& memory : pool_) visit(*memory);
    }

    void clear() { pool_.clear(); }
    bool any() const { return !pool_.empty(); }

private:
    std::vector<std::shared_ptr<Memory>> pool_;
};

class X11Stream final : public CaptureStream {
    // Every row of a segment is read again within this many frames.
    static constexpr long kSweepFrames = 32;
    // Changed rows closer than this are read in one request.
    static constexpr std::uint32_t kJoinedRows = 32;

public:
    X11Stream(Connection conn, const xcb_screen_t& screen, std::uint32_t scanline_pad, const CaptureOptions& options,
              CaptureSink sink)
        : conn_(std::move(conn)),
          root_(screen.root),
          width_(screen.width_in_pixels),
          height_(screen.height_in_pixels),
          scanline_pad_(scanline_pad),
          options_(options),
          first_size_(output_size({width_, height_}, options.resolution)),
          sink_(std::move(sink)),
          pace_(options.fps) {
        use_shm_ = has_extension(conn_.get(), &xcb_shm_id);
        const std::uint32_t xfixes = xfixes_version();
        cursor_ = options_.show_cursor && xfixes >= 1;
        enable_damage(xfixes >= 2);
        // Size changes of the screen arrive as ConfigureNotify on the root.
        const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(conn_.get(), root_, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(conn_.get());
    }

    ~X11Stream() override {
        stop();
        // Segments still lent to frames stay mapped for them; the server lets
        // go of every one now, before the connection closes.
        images_.for_each([](SharedImage& image) { image.detach(); });
        images_.clear();
        xcb_flush(conn_.get());
    }

    veltor::Status run_thread() {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            return veltor::Error(e.code().message());
        }
        return {};
    }

    void stop() override {
        pace_.stop();
        if (thread_.joinable()) thread_.join();
    }

    bool capture_now() override {
        pace_.request();
        return true;
    }

    // The screen's size when the capture started; a change after that shows
    // as a frame of another size.
    std::optional<FrameSize> first_frame_size() const override { return first_size_; }

private:

    // The XFixes version the server speaks, 0 without the extension. The
    // server answers XFixes requests only after the client has said which
    // version it speaks; cursor images need version 1, regions version 2.
    std::uint32_t xfixes_version() {
        if (!has_extension(conn_.get(), &xcb_xfixes_id)) return 0;
        Owned<xcb_xfixes_query_version_reply_t> version(xcb_xfixes_query_version_reply(
            conn_.get(), xcb_xfixes_query_version(conn_.get(), XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION),
            nullptr));
        return version != nullptr ? version->major_version : 0;
    }

    // Asks the server to say when the screen, still since the last frame,
    // changes: one event, after which it stays silent until the damage is
    // taken away again at the next frame. With `regions` the damage taken
    // away also says where the screen changed. Without the extension every
    // frame comes at its turn and reads the whole screen.
    void enable_damage(bool regions) {
        xcb_connection_t* c = conn_.get();
        if (!has_extension(c, &xcb_damage_id)) return;
        Owned<xcb_damage_query_version_reply_t> version(xcb_damage_query_version_reply(
            c, xcb_damage_query_version(c, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION), nullptr));
        if (version == nullptr) return;
        damage_ = xcb_generate_id(c);
        Owned<xcb_generic_error_t> error(xcb_request_check(
            c, xcb_damage_create_checked(c, damage_, root_, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY)));
        if (error) {
            damage_ = XCB_NONE;
            return;
        }
        damage_notify_ = xcb_get_extension_data(c, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;
        if (!regions) return;
        changes_ = xcb_generate_id(c);
        Owned<xcb_generic_error_t> region_error(
            xcb_request_check(c, xcb_xfixes_create_region_checked(c, changes_, 0, nullptr)));
        if (region_error) changes_ = XCB_NONE;
    }

    // Takes the damage told so far away from the server's record, so that
    // whatever is drawn after this is told anew, and marks the rows it
    // covers stale in every segment. Without a record of where the screen
    // changed, every row counts as changed.
    void take_damage() {
        xcb_connection_t* c = conn_.get();
        if (damage_ == XCB_NONE) return every_row_changed();
        // Plain reads take the whole screen every time: where it changed is
        // of no use to them.
        if (changes_ == XCB_NONE || !use_shm_) {
            xcb_damage_subtract(c, damage_, XCB_NONE, XCB_NONE);
            return every_row_changed();
        }
        xcb_damage_subtract(c, damage_, XCB_NONE, changes_);
        Owned<xcb_xfixes_fetch_region_reply_t> region(
            xcb_xfixes_fetch_region_reply(c, xcb_xfixes_fetch_region(c, changes_), nullptr));
        if (!region) return every_row_changed();

        // A region's rectangles come in bands of rows, several side by side
        // in one band: each band is marked once.
        changed_rows_.clear();
        const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(region.get());
        const int count = xcb_xfixes_fetch_region_rectangles_length(region.get());
        for (int i = 0; i < count; ++i) {
            const StaleRows::Span rows{rects[i].y, long{rects[i].y} + rects[i].height};
            if (changed_rows_.empty() || changed_rows_.back() != rows) changed_rows_.push_back(rows);
        }
        // A sweep reads a few rows of every segment again at each frame, all
        // of them within kSweepFrames frames, so that drawing the server
        // does not report as damage (some direct rendering and overlays)
        // cannot stay out of the picture.
        const long sweep = std::max<long>(1, (static_cast<long>(height_) + kSweepFrames - 1) / kSweepFrames);
        changed_rows_.push_back({sweep_row_, sweep_row_ + sweep});
        sweep_row_ = sweep_row_ + sweep >= static_cast<long>(height_) ? 0 : sweep_row_ + sweep;
        images_.for_each([&](SharedImage& image) {
            for (const StaleRows::Span& rows : changed_rows_) image.stale.mark(rows);
        });
    }

    void every_row_changed() {
        images_.for_each([](SharedImage& image) { image.stale.mark_all(); });
    }

    void run() {
        name_this_thread("veltor-capture");
        priority::raise_this_thread();
        try {
            capture_loop();
        } catch (const std::exception& e) {
            end({veltor::Error(e.what()), true});
        } catch (...) {
            end({veltor::Error("unknown"), true});
        }
    }

    void capture_loop() {
        bool prompt = false;
        bool out_of_turn = false;
        for (;;) {
            if (pace_.stopped()) return;
            std::optional<BgraFrame> frame = grab();
            if (xcb_connection_has_error(conn_.get()) != 0) {
                end({veltor::Error("lost the connection to the X display " + display_name()), false});
                return;
            }
            if (frame) {
                frame->prompt = prompt;
                frame->trial = std::exchange(frame_trial_, 0);
                trial::mark(trial_log(), frame->trial, "captured");
                if (!sink_.on_frame(std::move(*frame))) return;
            }
            pace_.made(out_of_turn);
            const FramePace::Wake wake = wait_for_next();
            if (wake == FramePace::Wake::Stopped) return;
            prompt = wake == FramePace::Wake::Watched;
            out_of_turn = wake != FramePace::Wake::Due;
        }
    }

    // Until the next frame is due or asked for, or the still screen changes
    // (Watched). A change while the screen was already changing waits for
    // the next frame's turn, so that a busy screen is captured at the pace
    // asked for and no faster.
    FramePace::Wake wait_for_next() {
        for (;;) {
            take_events();
            if (xcb_connection_has_error(conn_.get()) != 0) return FramePace::Wake::Due;
            if (screen_changes_.capture_at_once()) return FramePace::Wake::Watched;
            const FramePace::Wake wake = pace_.wait(damage_ != XCB_NONE ? xcb_get_file_descriptor(conn_.get()) : -1);
            if (wake != FramePace::Wake::Watched) return wake;
        }
    }

    bool stopping() const { return pace_.stopped(); }

    void end(const StreamEnd& why) {
        if (sink_.on_end && !stopping()) sink_.on_end(why);
    }

    // Follows size changes of the screen and notes damage, from the events
    // that have arrived; `queued_only` looks only at those xcb has already
    // read along with a reply.
    void take_events(bool queued_only = false) {
        xcb_connection_t* c = conn_.get();
        while (Owned<xcb_generic_event_t> event{queued_only ? xcb_poll_for_queued_event(c) : xcb_poll_for_event(c)}) {
            const std::uint8_t type = event->response_type & 0x7f;
            if (damage_ != XCB_NONE && type == damage_notify_) {
                screen_changes_.damaged();
                if (const trial::Id trial = trial::take_expected_change(); trial != 0) {
                    trial::mark(trial_log(), trial, "damage");
                    damage_trial_ = trial;
                }
                continue;
            }
            if (type != XCB_CONFIGURE_NOTIFY) continue;
            const auto* configure = reinterpret_cast<const xcb_configure_notify_event_t*>(event.get());
            if (configure->window != root_) continue;
            width_ = configure->width;
            height_ = configure->height;
        }
    }

    // An image as the server wrote it: `bytes` with rows of `stride` bytes.
    struct Image {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::size_t stride = 0;
        veltor::SharedBytes bytes;
    };

    // One frame of the current screen; nothing when the server refused this
    // read (as it may while the screen changes size).
    std::optional<BgraFrame> grab() {
        take_events();
        const FrameSize out = output_size({width_, height_}, options_.resolution);
        if (out.width == 0 || out.height == 0) return std::nullopt;
        // The damage is taken away before the picture is read, so whatever is
        // drawn after the read is told as new damage. Damage told before the
        // read arrives ahead of the picture's reply and is part of this frame.
        take_damage();
        // A change told from here on is read by the next frame.
        frame_trial_ = std::exchange(damage_trial_, 0);
        screen_changes_.read_begins();
        // Sizes that only drop an odd last row or column are cut by asking the
        // server for less, not scaled, so that a native picture stays sharp.
        const bool cut = out.width == (width_ & ~1u) && out.height == (height_ & ~1u);
        std::optional<Image> image = read(cut ? out.width : width_, cut ? out.height : height_);
        take_events(true);
        screen_changes_.read_ends();
        if (!image) return std::nullopt;
        if (cut && image->stride == std::size_t{out.width} * 4) {
            return BgraFrame{static_cast<std::int32_t>(out.width), static_cast<std::int32_t>(out.height),
                             std::move(image->bytes)};
        }
        return scale(*image, out);
    }

    // The screen's top-left `width` x `height` pixels with the cursor drawn in.
    std::optional<Image> read(std::uint32_t width, std::uint32_t height) {
        xcb_connection_t* c = conn_.get();
        const std::size_t stride = row_bytes(width, scanline_pad_);
        const std::size_t bytes = stride * height;
        std::shared_ptr<SharedImage> shared;
        if (use_shm_) {
            shared = images_.take(bytes, [c](std::size_t size) { return SharedImage::attach(c, size); });
            // A server that cannot share memory with us never will; a pool
            // that frames hold in full only makes this frame come the plain way.
            if (!shared && !images_.any()) use_shm_ = false;
        }
        const auto w = static_cast<std::uint16_t>(width);
        const auto h = static_cast<std::uint16_t>(height);
        // A segment is brought up to date by reading the rows that changed
        // since it was last read, each band straight into its place; a
        // segment whose rows are all fresh is lent again without a read. A
        // change drawn between taking the damage and this read may show in
        // part; its damage is told anew and the next frame shows it whole.
        std::vector<xcb_shm_get_image_cookie_t> shm_cookies;
        std::optional<xcb_get_image_cookie_t> plain_cookie;
        if (shared) {
            shared->stale.track(width, height);
            for (const StaleRows::Band& band : shared->stale.take(kJoinedRows)) {
                shm_cookies.push_back(xcb_shm_get_image(c, root_, 0, static_cast<std::int16_t>(band.top), w,
                                                        static_cast<std::uint16_t>(band.bottom - band.top), ~0u,
                                                        XCB_IMAGE_FORMAT_Z_PIXMAP, shared->segment(),
                                                        static_cast<std::uint32_t>(band.top * stride)));
            }
        } else {
            plain_cookie = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, 0, 0, w, h, ~0u);
        }
        std::optional<xcb_xfixes_get_cursor_image_cookie_t> cursor_cookie;
        if (cursor_) cursor_cookie = xcb_xfixes_get_cursor_image(c);

        std::uint8_t* pixels = nullptr;
        veltor::SharedBytes held;
        if (shared) {
            bool read_all = true;
            for (const xcb_shm_get_image_cookie_t& cookie : shm_cookies) {
                Owned<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(c, cookie, nullptr));
                read_all = read_all && reply != nullptr;
            }
            if (read_all) {
                pixels = shared->data();
                held = FrameMemory::lend(shared, bytes);
            } else {
                shared->stale.mark_all();
            }
        } else {
            // The reply is the frame's memory: no copy out of it.
            std::shared_ptr<xcb_get_image_reply_t> reply(xcb_get_image_reply(c, *plain_cookie, nullptr), std::free);
            if (reply && static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) >= bytes) {
                pixels = xcb_get_image_data(reply.get());
                held = veltor::SharedBytes(std::span<const std::uint8_t>(pixels, bytes), reply);
            }
        }
        Owned<xcb_xfixes_get_cursor_image_reply_t> cursor;
        if (cursor_cookie) cursor.reset(xcb_xfixes_get_cursor_image_reply(c, *cursor_cookie, nullptr));

        if (pixels == nullptr) return std::nullopt;
        if (cursor) {
            draw_cursor(pixels, stride, width, height, *cursor);
            // The segment now shows the cursor there instead of the screen.
            const long top = long{cursor->y} - cursor->yhot;
            if (shared) shared->stale.mark({top, top + cursor->height});
        }
        return Image{width, height, stride, std::move(held)};
    }

    // The image at the output size in memory of the stream's own, rows
    // tightly packed. Box filtering averages every source pixel into the
    // smaller picture, which keeps thin text legible where bilinear sampling
    // would skip rows; an image of the output size is only repacked.
    BgraFrame scale(const Image& image, FrameSize out) {
        const std::size_t out_stride = std::size_t{out.width} * 4;
        const std::size_t bytes = out_stride * out.height;
        std::shared_ptr<HeapMemory> memory =
            scaled_.take(bytes, [](std::size_t size) { return std::make_shared<HeapMemory>(size); });
        if (!memory) memory = std::make_shared<HeapMemory>(bytes);
        libyuv::ARGBScale(image.bytes.data(), static_cast<int>(image.stride), static_cast<int>(image.width),
                          static_cast<int>(image.height), memory->data(), static_cast<int>(out_stride),
                          static_cast<int>(out.width), static_cast<int>(out.height), libyuv::kFilterBox);
        return BgraFrame{static_cast<std::int32_t>(out.width), static_cast<std::int32_t>(out.height),
                         FrameMemory::lend(memory, bytes)};
    }

    Connection conn_;
    xcb_window_t root_;
    std::uint32_t width_;
    std::uint32_t height_;
    std::uint32_t scanline_pad_;
    CaptureOptions options_;
    const FrameSize first_size_;
    CaptureSink sink_;
    bool use_shm_ = false;
    bool cursor_ = false;
    // DAMAGE: the damage object (none without the extension), the type of its
    // events, whether damage was told since the last frame was read, and
    // whether nothing had changed between the last two frames.
    xcb_damage_damage_t damage_ = XCB_NONE;
    std::uint8_t damage_notify_ = 0;
    // The region that taken damage is put in to learn where the screen
    // changed (none without XFixes regions), and the first row of the
    // next frame's sweep.
    xcb_xfixes_region_t changes_ = XCB_NONE;
    long sweep_row_ = 0;
    // The rows taken damage covers, kept to spare an allocation per frame.
    std::vector<StaleRows::Span> changed_rows_;
    ScreenChanges screen_changes_;
    // The input-to-frame trial whose change was told last, and the one the
    // frame being read shows.
    trial::Id damage_trial_ = 0;
    trial::Id frame_trial_ = 0;
    // Touched by the capture thread only, and by the destructor after it ended.
    MemoryPool<SharedImage> images_;
    MemoryPool<HeapMemory> scaled_;

    // stop() and capture_now() wake the capture thread between frames, as
    // does news on the connection.
    FramePace pace_;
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
