// A window that covers a whole X screen, holds the keyboard focus and reports
// the key and button events it receives, for tests of injected input.
#pragma once

#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "xvfb.hpp"

namespace veltor_test {

// One key or button event. For keys `value` is the keysym that the key's
// keycode has without modifiers at the time the event is read, and `mods`
// the Shift, Control, Mod1 (Alt) and Mod4 (Super) bits held before it.
struct XInputEvent {
    enum class Kind { KeyPress, KeyRelease, ButtonPress, ButtonRelease };
    Kind kind = Kind::KeyPress;
    std::uint32_t value = 0;
    std::uint16_t mods = 0;
    bool operator==(const XInputEvent&) const = default;
};

inline XInputEvent key_down(std::uint32_t keysym, std::uint16_t mods = 0) {
    return {XInputEvent::Kind::KeyPress, keysym, mods};
}
inline XInputEvent key_up(std::uint32_t keysym, std::uint16_t mods = 0) {
    return {XInputEvent::Kind::KeyRelease, keysym, mods};
}
inline XInputEvent button_down(std::uint32_t button) { return {XInputEvent::Kind::ButtonPress, button, 0}; }
inline XInputEvent button_up(std::uint32_t button) { return {XInputEvent::Kind::ButtonRelease, button, 0}; }
// A wheel step: one click of core button 4 (up), 5 (down), 6 (left) or 7 (right).
inline std::vector<XInputEvent> wheel_click(std::uint32_t button) { return {button_down(button), button_up(button)}; }
inline std::vector<XInputEvent> key_tap(std::uint32_t keysym) { return {key_down(keysym), key_up(keysym)}; }

inline void PrintTo(const XInputEvent& e, std::ostream* os) {
    static const char* const kNames[] = {"key down", "key up", "button down", "button up"};
    *os << kNames[static_cast<int>(e.kind)] << " 0x" << std::hex << e.value << " mods 0x" << e.mods << std::dec;
}

class XInputWindow : private XClient {
public:
    explicit XInputWindow(const std::string& display) : XClient(display) {
        window_ = xcb_generate_id(conn_);
        const std::uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                               XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE};
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, root_, 0, 0, screen_->width_in_pixels,
                          screen_->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                          XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(conn_, window_);
        // A key held across a slow moment must not bring repeats into the expected events.
        const std::uint32_t repeat_off = XCB_AUTO_REPEAT_MODE_OFF;
        xcb_change_keyboard_control(conn_, XCB_KB_AUTO_REPEAT_MODE, &repeat_off);
        xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
        sync();
    }

    struct Point {
        int x = 0;
        int y = 0;
        bool operator==(const Point&) const = default;
    };

    Point pointer() {
        std::unique_ptr<xcb_query_pointer_reply_t, decltype(&std::free)> reply(
            xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), nullptr), &std::free);
        if (!reply) throw std::runtime_error("query pointer failed");
        return {reply->root_x, reply->root_y};
    }

    // The next key or button event, or none when `limit` passes first.
    std::optional<XInputEvent> next(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> event(xcb_poll_for_event(conn_), &std::free);
            if (event) {
                if (auto input = decode(*event)) return input;
                continue;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || xcb_connection_has_error(conn_) != 0) return std::nullopt;
            pollfd p{xcb_get_file_descriptor(conn_), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        }
    }

    // Events up to and including the first that equals `last`; stops early
    // when none comes within the limit.
    std::vector<XInputEvent> until(const XInputEvent& last) {
        std::vector<XInputEvent> out;
        while (auto e = next()) {
            out.push_back(*e);
            if (*e == last) break;
        }
        return out;
    }

    // The keysyms of the current keyboard mapping, keysyms_per_keycode per
    // keycode from the setup's lowest keycode on.
    std::vector<std::uint32_t> keyboard_mapping(std::uint8_t* per_code = nullptr) {
        const xcb_setup_t* setup = xcb_get_setup(conn_);
        std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&std::free)> reply(
            xcb_get_keyboard_mapping_reply(
                conn_,
                xcb_get_keyboard_mapping(conn_, setup->min_keycode,
                                         static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
                nullptr),
            &std::free);
        if (!reply) throw std::runtime_error("keyboard mapping failed");
        if (per_code != nullptr) *per_code = reply->keysyms_per_keycode;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
        return {syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply.get())};
    }

private:
    std::optional<XInputEvent> decode(const xcb_generic_event_t& event) {
        constexpr std::uint16_t kMods = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;
        switch (event.response_type & 0x7f) {
            case XCB_KEY_PRESS:
            case XCB_KEY_RELEASE: {
                const auto& key = reinterpret_cast<const xcb_key_press_event_t&>(event);
                const auto kind = (event.response_type & 0x7f) == XCB_KEY_PRESS ? XInputEvent::Kind::KeyPress
                                                                                 : XInputEvent::Kind::KeyRelease;
                return XInputEvent{kind, keysym(key.detail), static_cast<std::uint16_t>(key.state & kMods)};
            }
            case XCB_BUTTON_PRESS:
            case XCB_BUTTON_RELEASE: {
                const auto& button = reinterpret_cast<const xcb_button_press_event_t&>(event);
                const auto kind = (event.response_type & 0x7f) == XCB_BUTTON_PRESS ? XInputEvent::Kind::ButtonPress
                                                                                    : XInputEvent::Kind::ButtonRelease;
                return XInputEvent{kind, button.detail, 0};
            }
            default:
                return std::nullopt;
        }
    }

    std::uint32_t keysym(xcb_keycode_t code) {
        std::uint8_t per_code = 0;
        const std::vector<std::uint32_t> syms = keyboard_mapping(&per_code);
        const std::size_t index = std::size_t(code - xcb_get_setup(conn_)->min_keycode) * per_code;
        return index < syms.size() ? syms[index] : 0;
    }

    xcb_window_t window_ = 0;
};

}  // namespace veltor_test
