// The input-injection component: synthetic pointer, button, wheel and keyboard
// input on the main display. The input thread depends on this interface only;
// the X11 layer (XTest through xcb) serves it here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "veltor/error.hpp"

namespace veltor_agent::platform {

enum class MouseButton { Left, Middle, Right };
enum class ScrollAxis { Vertical, Horizontal };

// A virtual key code of the ANSI keyboard layout (the codes macOS publishes).
struct VirtualKey {
    std::uint16_t code = 0;
    bool operator==(const VirtualKey&) const = default;
};

// A key to press: a virtual key code, or an ASCII character that the current
// keyboard layout resolves to a key.
using Key = std::variant<VirtualKey, char>;

struct DisplaySize {
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const DisplaySize&) const = default;
};

// Bound to the main display of the moment it was created; every position and
// size refers to that display. Used by one thread at a time.
class InputInjector {
public:
    virtual ~InputInjector() = default;

    // The display's size in the units of pointer positions, read afresh on
    // every call; none when it cannot be read.
    virtual std::optional<DisplaySize> display_size() = 0;
    // Moves the pointer to an absolute position; with a button held this is a drag.
    virtual veltor::Status move_pointer(std::int32_t x, std::int32_t y) = 0;
    virtual veltor::Status button(MouseButton button, bool down) = 0;
    // Scrolls by whole steps; positive steps scroll down or right.
    virtual veltor::Status scroll(ScrollAxis axis, std::int32_t steps) = 0;
    // Presses or releases a key given by virtual key code, or by a character
    // that the current keyboard layout resolves to a key. The modifier keys
    // held through the injector apply to the key.
    virtual veltor::Status key(const Key& key, bool down) = 0;
    // Types the characters as keyboard input, whatever the keyboard layout has.
    virtual veltor::Status type_text(std::u32string_view text) = 0;
};

// The injector of this system. On X11 it needs a reachable X display (from
// DISPLAY) with the XTEST extension; the main display is that display's screen.
veltor::Result<std::unique_ptr<InputInjector>> create_input_injector();

}  // namespace veltor_agent::platform
