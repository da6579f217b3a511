#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/input_injector.hpp"
#include "test_support.hpp"
#include "x_input_window.hpp"
#include "xvfb.hpp"

namespace veltor_agent::platform {
namespace {

using veltor_test::ScopedEnv;
using veltor_test::XInputEvent;
using veltor_test::XInputWindow;
using veltor_test::Xvfb;

std::unique_ptr<InputInjector> injector_for(const std::string& display) {
    ScopedEnv env("DISPLAY", display);
    auto made = create_input_injector();
    if (!made) throw std::runtime_error(made.error().message());
    return std::move(*made);
}

std::size_t empty_keycodes(XInputWindow& window) {
    std::uint8_t per_code = 0;
    const std::vector<std::uint32_t> syms = window.keyboard_mapping(&per_code);
    std::size_t count = 0;
    for (std::size_t i = 0; i < syms.size(); i += per_code) {
        bool empty = true;
        for (std::size_t c = 0; c < per_code; ++c) empty = empty && syms[i + c] == 0;
        count += empty ? 1 : 0;
    }
    return count;
}

TEST(XTestInjector, NeedsAReachableDisplayWithXTest) {
    Xvfb without_xtest({"640x480x24"}, {"-extension", "XTEST"});
    std::string gone;
    {
        Xvfb stopped({"640x480x24"});
        gone = stopped.display();
    }
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "cannot open X display (DISPLAY not set)"},
        {gone, "cannot open X display " + gone},
        {without_xtest.display(), "X display " + without_xtest.display() + " has no XTEST extension"},
    };
    for (const auto& [display, message] : cases) {
        ScopedEnv env("DISPLAY", display);
        const auto made = create_input_injector();
        ASSERT_FALSE(made.ok()) << message;
        EXPECT_EQ(made.error().message(), message);
    }
}

TEST(XTestInjector, WorksOnTheScreenThatDisplayNames) {
    Xvfb xvfb({"800x600x24", "1024x768x24"});
    XInputWindow window(xvfb.display(1));
    auto injector = injector_for(xvfb.display(1));
    EXPECT_EQ(injector->display_size(), (DisplaySize{1024, 768}));
    ASSERT_TRUE(injector->move_pointer(1023, 767).ok());
    EXPECT_EQ(window.pointer(), (XInputWindow::Point{1023, 767}));
    ASSERT_TRUE(injector->move_pointer(-5, 40000).ok());
    EXPECT_EQ(window.pointer(), (XInputWindow::Point{0, 767}));
}

TEST(XTestInjector, RefusesKeysItCannotPress) {
    Xvfb xvfb({"640x480x24"});
    auto injector = injector_for(xvfb.display());
    const std::pair<Key, std::string> cases[] = {
        {VirtualKey{62}, "no X key for virtual key code 62"},
        {'\x01', "no X key for character 0x1"},
    };
    for (const auto& [key, message] : cases) {
        const auto pressed = injector->key(key, true);
        ASSERT_FALSE(pressed.ok()) << message;
        EXPECT_EQ(pressed.error().message(), message);
    }
}

// Characters that no key types without a modifier borrow empty keycodes;
// the keyboard mapping is as before once the injector is gone.
TEST(XTestInjector, LendsSpareKeycodesAndRestoresThem) {
    Xvfb xvfb({"640x480x24"});
    XInputWindow window(xvfb.display());
    const std::vector<std::uint32_t> before = window.keyboard_mapping();
    const std::size_t spares = empty_keycodes(window);
    ASSERT_GT(spares, 2u);
    {
        auto injector = injector_for(xvfb.display());
        ASSERT_TRUE(injector->type_text(U"\u00e9Q\u00e9").ok());
        EXPECT_EQ(window.until(veltor_test::key_up(XK_eacute)).size(), 2u);
        EXPECT_EQ(window.until(veltor_test::key_up(XK_Q)).size(), 2u);
        EXPECT_EQ(window.until(veltor_test::key_up(XK_eacute)).size(), 2u);
        EXPECT_EQ(empty_keycodes(window), spares - 2);
    }
    EXPECT_EQ(window.keyboard_mapping(), before);
}

// With more distinct unusual characters than spare keycodes, the oldest
// loans are lent again; every character is still typed.
TEST(XTestInjector, TypesMoreUnusualCharactersThanThereAreSpareKeycodes) {
    Xvfb xvfb({"640x480x24"});
    XInputWindow window(xvfb.display());
    const std::vector<std::uint32_t> before = window.keyboard_mapping();
    const std::size_t spares = empty_keycodes(window);
    constexpr std::size_t kExtra = 5;
    std::u32string text;
    for (std::size_t i = 0; i < spares + kExtra; ++i) text.push_back(static_cast<char32_t>(0x4e00 + i));
    {
        auto injector = injector_for(xvfb.display());
        ASSERT_TRUE(injector->type_text(text).ok());
        std::vector<XInputEvent> events;
        while (events.size() < text.size() * 2) {
            const auto e = window.next();
            if (!e) break;
            events.push_back(*e);
        }
        ASSERT_EQ(events.size(), text.size() * 2);
        // Keycodes are read when the event is, so only the characters typed
        // after the last loan still show their own keysym.
        for (std::size_t i = text.size() - kExtra; i < text.size(); ++i) {
            EXPECT_EQ(events[2 * i], veltor_test::key_down(0x1000000 + text[i])) << i;
        }
    }
    EXPECT_EQ(window.keyboard_mapping(), before);
}

// Num Lock is off on a fresh Xvfb, where the keypad's keys give End, Down and
// the like: the keypad digits still type digits, and the mapping is as before
// once the injector is gone.
TEST(XTestInjector, KeypadDigitsTypeDigitsWhateverNumLockSays) {
    Xvfb xvfb({"640x480x24"});
    XInputWindow window(xvfb.display());
    const std::vector<std::uint32_t> before = window.keyboard_mapping();
    {
        auto injector = injector_for(xvfb.display());
        // The keypad's virtual key codes, digits 0 to 9 in order.
        const std::uint16_t keypad[] = {82, 83, 84, 85, 86, 87, 88, 89, 91, 92};
        for (std::uint32_t digit = 0; digit < 10; ++digit) {
            ASSERT_TRUE(injector->key(VirtualKey{keypad[digit]}, true).ok()) << digit;
            ASSERT_TRUE(injector->key(VirtualKey{keypad[digit]}, false).ok()) << digit;
            EXPECT_EQ(window.next(), veltor_test::key_down(XK_KP_0 + digit)) << digit;
            EXPECT_EQ(window.next(), veltor_test::key_up(XK_KP_0 + digit)) << digit;
        }
        // Keys that mean what their keycode gives stay on their own keycode.
        ASSERT_TRUE(injector->key(VirtualKey{119}, true).ok());  // End
        EXPECT_EQ(window.next(), veltor_test::key_down(XK_End));
        ASSERT_TRUE(injector->key(VirtualKey{119}, false).ok());
        EXPECT_EQ(window.next(), veltor_test::key_up(XK_End));
    }
    EXPECT_EQ(window.keyboard_mapping(), before);
}

TEST(XTestInjector, ReportsALostDisplayAsErrors) {
    Xvfb xvfb({"640x480x24"});
    auto injector = injector_for(xvfb.display());
    ASSERT_TRUE(injector->type_text(U"\u00e9").ok());
    xvfb.kill();
    EXPECT_EQ(injector->display_size(), std::nullopt);
    const veltor::Status statuses[] = {
        injector->move_pointer(1, 1), injector->button(MouseButton::Left, true),
        injector->scroll(ScrollAxis::Vertical, 2), injector->key(VirtualKey{0}, true),
        injector->type_text(U"x"),
    };
    for (const auto& status : statuses) {
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().message(), "the connection to the X display is broken");
    }
    injector.reset();
}

}  // namespace
}  // namespace veltor_agent::platform
