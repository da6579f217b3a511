// A desktop drawn on an X screen for the benchmarks: a gradient wallpaper,
// three still windows full of text and an editor window that a scene can move,
// all with the server's built-in font, so that no font or window-manager
// package is needed.
#pragma once

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

namespace desktop_scene {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// Draws on one X screen through a connection of its own. Every call returns
// once the server has carried it out, so the next capture sees it.
class Canvas {
public:
    explicit Canvas(const std::string& display) {
        int number = 0;
        conn_ = xcb_connect(display.c_str(), &number);
        if (xcb_connection_has_error(conn_) != 0) return;
        auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
        for (int i = 0; i < number; ++i) xcb_screen_next(&it);
        screen_ = it.data;
        // The server's built-in font: real glyphs without any font package.
        font_ = xcb_generate_id(conn_);
        xcb_open_font(conn_, font_, 5, "fixed");
        gc_ = xcb_generate_id(conn_);
        const std::uint32_t values[] = {0x000000, 0xffffff, font_};
        xcb_create_gc(conn_, gc_, screen_->root, XCB_GC_FOREGROUND | XCB_GC_BACKGROUND | XCB_GC_FONT, values);
        sync();
    }
    ~Canvas() { xcb_disconnect(conn_); }
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    // False when the display could not be reached; nothing else may be called then.
    bool connected() const { return screen_ != nullptr; }
    xcb_window_t root() const { return screen_->root; }

    xcb_pixmap_t pixmap(int width, int height) {
        const xcb_pixmap_t pix = xcb_generate_id(conn_);
        xcb_create_pixmap(conn_, screen_->root_depth, pix, screen_->root, static_cast<std::uint16_t>(width),
                          static_cast<std::uint16_t>(height));
        return pix;
    }

    // `bgra` of width x height into `target` at (0, 0), in requests the
    // server accepts.
    void put(xcb_drawable_t target, const std::vector<std::uint8_t>& bgra, int width, int height) {
        const std::size_t row = std::size_t(width) * 4;
        const std::size_t limit = std::size_t(xcb_get_maximum_request_length(conn_)) * 4 - 64;
        const int rows_per_request = std::max(1, static_cast<int>(limit / row));
        for (int y = 0; y < height; y += rows_per_request) {
            const int rows = std::min(rows_per_request, height - y);
            xcb_put_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, target, gc_, static_cast<std::uint16_t>(width),
                          static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(y), 0,
                          screen_->root_depth, static_cast<std::uint32_t>(row * rows),
                          bgra.data() + std::size_t(y) * row);
        }
        sync();
    }

    void fill(xcb_drawable_t target, int x, int y, int width, int height, std::uint32_t rgb) {
        xcb_change_gc(conn_, gc_, XCB_GC_FOREGROUND, &rgb);
        const xcb_rectangle_t rect{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                                   static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
        xcb_poly_fill_rectangle(conn_, target, gc_, 1, &rect);
    }

    void text(xcb_drawable_t target, int x, int y, const std::string& line, std::uint32_t rgb, std::uint32_t bg) {
        const std::uint32_t colours[] = {rgb, bg};
        xcb_change_gc(conn_, gc_, XCB_GC_FOREGROUND | XCB_GC_BACKGROUND, colours);
        xcb_image_text_8(conn_, static_cast<std::uint8_t>(std::min<std::size_t>(line.size(), 255)), target, gc_,
                         static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), line.c_str());
    }

    void set_root_background(xcb_pixmap_t pix) {
        xcb_change_window_attributes(conn_, screen_->root, XCB_CW_BACK_PIXMAP, &pix);
        xcb_clear_area(conn_, 0, screen_->root, 0, 0, 0, 0);
        sync();
    }

    xcb_window_t window(int x, int y, int width, int height, xcb_pixmap_t background) {
        const xcb_window_t win = xcb_generate_id(conn_);
        xcb_create_window(conn_, screen_->root_depth, win, screen_->root, static_cast<std::int16_t>(x),
                          static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                          static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen_->root_visual, XCB_CW_BACK_PIXMAP, &background);
        xcb_map_window(conn_, win);
        sync();
        return win;
    }

    void move(xcb_window_t win, int x, int y) {
        const std::uint32_t position[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
        xcb_configure_window(conn_, win, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, position);
        sync();
    }

    // Returns once the server closes the connection, serving nothing meanwhile.
    void wait_until_closed() {
        while (xcb_generic_event_t* event = xcb_wait_for_event(conn_)) std::free(event);
    }

private:
    void sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

    xcb_connection_t* conn_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    xcb_font_t font_ = 0;
    xcb_gcontext_t gc_ = 0;
};

// Something to read: words of varied length, as in a document or a terminal.
inline std::string text_line(int n, std::size_t chars) {
    static const char* const words[] = {"capture", "the", "frame", "queue", "of", "encoded", "pictures",
                                        "while", "a", "viewer", "decodes", "x264", "keyframe", "bitrate",
                                        "int", "return", "std::vector<std::uint8_t>", "{", "}", "//"};
    std::string line;
    std::uint32_t state = static_cast<std::uint32_t>(n) * 2654435761u + 17;
    while (line.size() < chars) {
        state = state * 1664525u + 1013904223u;
        line += words[(state >> 24) % std::size(words)];
        line += ' ';
    }
    line.resize(chars);
    return line;
}

// A window's picture: a title bar over a page of text.
inline xcb_pixmap_t document(Canvas& canvas, int width, int height, std::uint32_t title, std::uint32_t page,
                      std::uint32_t ink, int seed) {
    const xcb_pixmap_t pix = canvas.pixmap(width, height);
    canvas.fill(pix, 0, 0, width, height, page);
    canvas.fill(pix, 0, 0, width, 24, title);
    canvas.text(pix, 8, 17, "Document " + std::to_string(seed), 0xffffff, title);
    for (int y = 44, n = 0; y < height - 4; y += 15, ++n) {
        canvas.text(pix, 8, y, text_line(seed * 1000 + n, std::size_t(width - 16) / 6), ink, page);
    }
    return pix;
}

// A scene moves one step per captured frame.
class Scene {
public:
    virtual ~Scene() = default;
    virtual void step(int n) = 0;
};

// A gradient wallpaper with three still windows of text, and an editor window
// that moves 8 pixels right and 4 down per frame, bouncing off the edges.
class DesktopScene final : public Scene {
public:
    explicit DesktopScene(Canvas& canvas) : canvas_(canvas) {
        std::vector<std::uint8_t> wallpaper(std::size_t(kWidth) * kHeight * 4);
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                std::uint8_t* px = wallpaper.data() + (std::size_t(y) * kWidth + x) * 4;
                px[0] = static_cast<std::uint8_t>(120 + x * 100 / kWidth);
                px[1] = static_cast<std::uint8_t>(60 + y * 80 / kHeight);
                px[2] = 40;
                px[3] = 255;
            }
        }
        const xcb_pixmap_t background = canvas_.pixmap(kWidth, kHeight);
        canvas_.put(background, wallpaper, kWidth, kHeight);
        const struct {
            int x, y, w, h;
        } still[] = {{40, 40, 900, 620}, {980, 60, 880, 460}, {1000, 560, 860, 480}};
        int seed = 1;
        for (const auto& w : still) {
            const xcb_pixmap_t page = document(canvas_, w.w, w.h, 0x3050a0, 0xffffff, 0x101010, seed++);
            canvas_.window(w.x, w.y, w.w, w.h, page);
        }
        canvas_.set_root_background(background);
        const xcb_pixmap_t editor = document(canvas_, kEditorWidth, kEditorHeight, 0x505050, 0x1e1e1e, 0xd4d4d4, 9);
        editor_ = canvas_.window(0, 0, kEditorWidth, kEditorHeight, editor);
    }

    void step(int n) override {
        const auto bounce = [](int travel, int span) {
            const int period = 2 * span;
            const int at = travel % period;
            return at < span ? at : period - at;
        };
        canvas_.move(editor_, bounce(n * 8, kWidth - kEditorWidth), bounce(n * 4, kHeight - kEditorHeight));
    }

private:
    static constexpr int kEditorWidth = 820;
    static constexpr int kEditorHeight = 540;
    Canvas& canvas_;
    xcb_window_t editor_ = 0;
};

}  // namespace desktop_scene
