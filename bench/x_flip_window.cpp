// A window over a whole X screen that turns white on a key press or a button
// press and black again on the release, so that a benchmark can see in the
// screen's video when an injected input event has taken effect. Prints
// "ready" once the window is mapped; ends when its X connection does.
//
//   DISPLAY=:N x_flip_window
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

constexpr std::uint32_t kBlack = 0x000000;
constexpr std::uint32_t kWhite = 0xffffff;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

}  // namespace

int main() {
    int screen_number = 0;
    xcb_connection_t* conn = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(conn) != 0) {
        std::fprintf(stderr, "x_flip_window: cannot connect to the X display\n");
        return 1;
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; i < screen_number; ++i) xcb_screen_next(&it);
    const xcb_screen_t* screen = it.data;

    const xcb_window_t window = xcb_generate_id(conn);
    const std::uint32_t values[] = {kBlack, 1,
                                    XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                        XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE};
    xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(conn, window);
    // Without a window manager the focus follows the pointer; give it to us.
    xcb_set_input_focus(conn, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    std::unique_ptr<xcb_get_input_focus_reply_t, FreeDeleter> synced(
        xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
    std::printf("ready\n");
    std::fflush(stdout);

    auto paint = [&](std::uint32_t colour) {
        xcb_change_window_attributes(conn, window, XCB_CW_BACK_PIXEL, &colour);
        xcb_clear_area(conn, 0, window, 0, 0, 0, 0);
        xcb_flush(conn);
    };
    while (std::unique_ptr<xcb_generic_event_t, FreeDeleter> event{xcb_wait_for_event(conn)}) {
        switch (event->response_type & 0x7f) {
            case XCB_KEY_PRESS:
            case XCB_BUTTON_PRESS:
                paint(kWhite);
                break;
            case XCB_KEY_RELEASE:
            case XCB_BUTTON_RELEASE:
                paint(kBlack);
                break;
            default:
                break;
        }
    }
    xcb_disconnect(conn);
    return 0;
}
