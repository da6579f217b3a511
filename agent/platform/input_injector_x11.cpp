// Input injection on X11 through the XTEST extension, spoken over xcb. Only
// xcb is used: Xlib's default I/O error handler would end the whole process
// when the X server goes away, and Xlib reports a refused request to a
// process-wide error handler, whereas xcb hands both back to the request that
// caused them, so every operation here returns its own error.
//
// Keys are X keycodes found through the server's current keyboard mapping.
// Characters that no key produces without a modifier are typed on spare
// keycodes (ones that the mapping leaves empty), which are lent a keysym for
// as long as the injector lives and emptied again when it goes.
#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "input_injector.hpp"
#include "xcb_connection.hpp"

namespace veltor_agent::platform {
namespace {

using x11::Connection;
using x11::display_name;
using x11::Owned;

using veltor::Error;
using veltor::Result;
using veltor::Status;

constexpr xcb_keysym_t kNoSymbol = 0;
// Keysyms of Unicode characters outside Latin-1 are the code point plus this.
constexpr xcb_keysym_t kUnicodeKeysymBase = 0x01000000;

// The core protocol's buttons: 1 to 3 are the mouse buttons, 4 to 7 the
// wheel (up, down, left, right), one click per step.
constexpr std::uint8_t kButtonLeft = 1;
constexpr std::uint8_t kButtonMiddle = 2;
constexpr std::uint8_t kButtonRight = 3;
constexpr std::uint8_t kWheelUp = 4;
constexpr std::uint8_t kWheelDown = 5;
constexpr std::uint8_t kWheelLeft = 6;
constexpr std::uint8_t kWheelRight = 7;
// X has no multi-step wheel event, so a scroll is a burst of clicks; the cap
// keeps an absurd wheel delta from tying the input thread up for minutes,
// while staying far above what a real wheel or touchpad gesture produces.
constexpr std::int64_t kMaxWheelClicks = 1000;

// Before a spare keycode that has typed something lately is lent another
// keysym or emptied, clients get this long to read the keys typed with the old
// mapping: they look keycodes up when they read an event, not when it was
// sent. Only a text that needs more spare keycodes than the keyboard has, and
// the end of an injector that typed on spare keycodes, ever wait.
constexpr std::chrono::milliseconds kRemapSettle{50};

struct VirtualKeySym {
    std::uint16_t virtual_key;
    xcb_keysym_t keysym;
};

// The keys of the ANSI layout's virtual key codes, by the key's unshifted symbol.
constexpr VirtualKeySym kVirtualKeySyms[] = {
    {0, XK_a},           {1, XK_s},          {2, XK_d},          {3, XK_f},         {4, XK_h},
    {5, XK_g},           {6, XK_z},          {7, XK_x},          {8, XK_c},         {9, XK_v},
    {11, XK_b},          {12, XK_q},         {13, XK_w},         {14, XK_e},        {15, XK_r},
    {16, XK_y},          {17, XK_t},         {18, XK_1},         {19, XK_2},        {20, XK_3},
    {21, XK_4},          {22, XK_6},         {23, XK_5},         {24, XK_equal},    {25, XK_9},
    {26, XK_7},          {27, XK_minus},     {28, XK_8},         {29, XK_0},        {30, XK_bracketright},
    {31, XK_o},          {32, XK_u},         {33, XK_bracketleft}, {34, XK_i},      {35, XK_p},
    {36, XK_Return},     {37, XK_l},         {38, XK_j},         {39, XK_apostrophe}, {40, XK_k},
    {41, XK_semicolon},  {42, XK_backslash}, {43, XK_comma},     {44, XK_slash},    {45, XK_n},
    {46, XK_m},          {47, XK_period},    {48, XK_Tab},       {49, XK_space},    {50, XK_grave},
    {51, XK_BackSpace},  {53, XK_Escape},    {55, XK_Super_L},   {56, XK_Shift_L},  {57, XK_Caps_Lock},
    {58, XK_Alt_L},      {59, XK_Control_L}, {82, XK_KP_0},      {83, XK_KP_1},     {84, XK_KP_2},
    {85, XK_KP_3},       {86, XK_KP_4},      {87, XK_KP_5},      {88, XK_KP_6},     {89, XK_KP_7},
    {91, XK_KP_8},       {92, XK_KP_9},      {96, XK_F5},        {97, XK_F6},       {98, XK_F7},
    {99, XK_F3},         {100, XK_F8},       {101, XK_F9},       {103, XK_F11},     {109, XK_F10},
    {111, XK_F12},       {115, XK_Home},     {116, XK_Prior},    {117, XK_Delete},  {118, XK_F4},
    {119, XK_End},       {120, XK_F2},       {121, XK_Next},     {122, XK_F1},      {123, XK_Left},
    {124, XK_Right},     {125, XK_Down},     {126, XK_Up},
};

std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
}

std::string code_point(char32_t c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
    return buf;
}

Result<xcb_keysym_t> keysym_of(const Key& key) {
    if (const auto* vk = std::get_if<VirtualKey>(&key)) {
        for (const auto& entry : kVirtualKeySyms) {
            if (entry.virtual_key == vk->code) return entry.keysym;
        }
        return Error("no X key for virtual key code " + std::to_string(vk->code));
    }
    const auto c = static_cast<unsigned char>(std::get<char>(key));
    if (c < 0x20 || c > 0x7e) return Error("no X key for character " + hex(c));
    return xcb_keysym_t{c};
}

// The keysym that types a character: Latin-1 characters are their own
// keysyms, line breaks and tabs are the Return and Tab keys.
xcb_keysym_t keysym_of_char(char32_t c) {
    if (c == U'\n') return XK_Return;
    if (c == U'\t') return XK_Tab;
    if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;
    return kUnicodeKeysymBase + c;
}

// The server's keyboard mapping at one moment: keysyms_per_code keysyms for
// every keycode from min_code on.
class KeyboardMap {
public:
    KeyboardMap(xcb_keycode_t min_code, std::uint8_t keysyms_per_code, std::vector<xcb_keysym_t> syms)
        : min_code_(min_code), per_code_(keysyms_per_code), syms_(std::move(syms)) {}

    // The keycode with this keysym, preferring one that gives it without a
    // modifier, then the lowest keycode.
    std::optional<xcb_keycode_t> find(xcb_keysym_t sym, bool unshifted_only) const {
        for (std::size_t column = 0; column < (unshifted_only ? 1 : per_code_); ++column) {
            for (int code = min_code_; code <= max_code(); ++code) {
                if (at(static_cast<xcb_keycode_t>(code), column) == sym) return static_cast<xcb_keycode_t>(code);
            }
        }
        return std::nullopt;
    }

    bool is_empty(xcb_keycode_t code) const {
        for (std::size_t column = 0; column < per_code_; ++column) {
            if (at(code, column) != kNoSymbol) return false;
        }
        return true;
    }

    std::vector<xcb_keycode_t> empty_codes() const {
        std::vector<xcb_keycode_t> out;
        for (int code = min_code_; code <= max_code(); ++code) {
            if (is_empty(static_cast<xcb_keycode_t>(code))) out.push_back(static_cast<xcb_keycode_t>(code));
        }
        return out;
    }

    xcb_keysym_t at(xcb_keycode_t code, std::size_t column) const {
        if (code < min_code_ || code > max_code() || column >= per_code_) return kNoSymbol;
        return syms_[(code - min_code_) * std::size_t{per_code_} + column];
    }

    // Mirrors a change made on the server, so that one map serves a whole text.
    void set_all(xcb_keycode_t code, xcb_keysym_t sym) {
        if (code < min_code_ || code > max_code()) return;
        for (std::size_t column = 0; column < per_code_; ++column) {
            syms_[(code - min_code_) * std::size_t{per_code_} + column] = sym;
        }
    }

private:
    int max_code() const {
        return per_code_ == 0 ? min_code_ - 1 : min_code_ + static_cast<int>(syms_.size() / per_code_) - 1;
    }

    xcb_keycode_t min_code_;
    std::uint8_t per_code_;
    std::vector<xcb_keysym_t> syms_;
};

class XTestInjector final : public InputInjector {
public:
    XTestInjector(Connection conn, xcb_window_t root) : conn_(std::move(conn)), root_(root) {}

    ~XTestInjector() override {
        std::vector<xcb_void_cookie_t> cookies;
        (void)settle(cookies);
        if (auto map = keyboard_map()) {
            for (const Lent& lent : lent_) {
                if (map->at(lent.code, 0) == lent.sym) cookies.push_back(set_keysym(lent.code, kNoSymbol));
            }
        }
        (void)check_all(cookies, "restoring spare keycodes");
    }

    XTestInjector(const XTestInjector&) = delete;
    XTestInjector& operator=(const XTestInjector&) = delete;

    std::optional<DisplaySize> display_size() override {
        Owned<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(conn_.get(), xcb_get_geometry(conn_.get(), root_), nullptr));
        if (!geometry) return std::nullopt;
        return DisplaySize{geometry->width, geometry->height};
    }

    Status move_pointer(std::int32_t x, std::int32_t y) override {
        const std::int16_t to_x = to_coordinate(x), to_y = to_coordinate(y);
        // XTest motion stays on the screen the pointer is on, whatever root it
        // names; only a warp takes the pointer over to our screen.
        Owned<xcb_query_pointer_reply_t> where(
            xcb_query_pointer_reply(conn_.get(), xcb_query_pointer(conn_.get(), root_), nullptr));
        if (where && where->same_screen == 0) {
            if (Status warped = check(xcb_warp_pointer_checked(conn_.get(), XCB_NONE, root_, 0, 0, 0, 0, to_x, to_y),
                                      "pointer warp");
                !warped) {
                return warped;
            }
        }
        return check(fake(XCB_MOTION_NOTIFY, 0, to_x, to_y), "pointer motion");
    }

    Status button(MouseButton which, bool down) override {
        const std::uint8_t number = which == MouseButton::Middle ? kButtonMiddle
                                    : which == MouseButton::Right ? kButtonRight
                                                                  : kButtonLeft;
        return check(fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, number), "mouse button");
    }

    Status scroll(ScrollAxis axis, std::int32_t steps) override {
        const bool forward = steps > 0;
        const std::uint8_t wheel = axis == ScrollAxis::Vertical ? (forward ? kWheelDown : kWheelUp)
                                                                : (forward ? kWheelRight : kWheelLeft);
        const std::int64_t clicks = std::min(std::abs(std::int64_t{steps}), kMaxWheelClicks);
        std::vector<xcb_void_cookie_t> cookies;
        for (std::int64_t i = 0; i < clicks; ++i) {
            cookies.push_back(fake(XCB_BUTTON_PRESS, wheel));
            cookies.push_back(fake(XCB_BUTTON_RELEASE, wheel));
        }
        return check_all(cookies, "wheel");
    }

    Status key(const Key& key, bool down) override {
        const auto sym = keysym_of(key);
        if (!sym) return sym.error();
        auto map = keyboard_map();
        if (!map) return map.error();
        const Result<xcb_keycode_t> code = keycode_for(*sym, *map);
        if (!code) return code.error();
        if (is_lent(*code) && !is_unsettled(*code)) unsettled_.push_back(*code);
        return check(fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, *code), "key");
    }

    Status type_text(std::u32string_view text) override {
        auto map = keyboard_map();
        if (!map) return map.error();
        forget_lost_loans(*map);
        std::vector<xcb_void_cookie_t> cookies;
        for (const char32_t c : text) {
            const xcb_keysym_t sym = keysym_of_char(c);
            std::optional<xcb_keycode_t> code = map->find(sym, true);
            if (!code) {
                auto lent = lend_keycode(sym, *map, cookies);
                if (!lent) {
                    (void)check_all(cookies, "typing");
                    return Error("cannot type " + code_point(c) + ": " + lent.error().message());
                }
                code = *lent;
            }
            if (is_lent(*code) && !is_unsettled(*code)) unsettled_.push_back(*code);
            cookies.push_back(fake(XCB_KEY_PRESS, *code));
            cookies.push_back(fake(XCB_KEY_RELEASE, *code));
        }
        return check_all(cookies, "typing");
    }

private:
    // A spare keycode that currently types `sym`.
    struct Lent {
        xcb_keycode_t code;
        xcb_keysym_t sym;
    };

    bool is_lent(xcb_keycode_t code) const {
        return std::any_of(lent_.begin(), lent_.end(), [code](const Lent& l) { return l.code == code; });
    }
    bool is_unsettled(xcb_keycode_t code) const {
        return std::find(unsettled_.begin(), unsettled_.end(), code) != unsettled_.end();
    }

    // A spare keycode set up to type `sym`: the one already lent for it, a
    // fresh spare, or else the oldest loan whose keys clients have had time
    // to read (waiting for that time when every loan typed something lately).
    Result<xcb_keycode_t> lend_keycode(xcb_keysym_t sym, KeyboardMap& map, std::vector<xcb_void_cookie_t>& cookies) {
        for (const Lent& l : lent_) {
            if (l.sym == sym) return l.code;
        }
        std::optional<xcb_keycode_t> code;
        for (xcb_keycode_t spare : map.empty_codes()) {
            if (!is_lent(spare)) {
                code = spare;
                break;
            }
        }
        if (!code) {
            auto reuse =
                std::find_if(lent_.begin(), lent_.end(), [this](const Lent& l) { return !is_unsettled(l.code); });
            if (reuse == lent_.end() && !lent_.empty()) {
                if (Status typed = settle(cookies); !typed) return typed.error();
                reuse = lent_.begin();
            }
            if (reuse == lent_.end()) return Error("the keyboard mapping has no spare keycode");
            code = reuse->code;
            lent_.erase(reuse);
        }
        lent_.push_back({*code, sym});
        cookies.push_back(set_keysym(*code, sym));
        map.set_all(*code, sym);
        return *code;
    }

    // Lets clients read the keys typed on lent keycodes so far before any of
    // those keycodes changes its keysym.
    Status settle(std::vector<xcb_void_cookie_t>& cookies) {
        Status typed = check_all(cookies, "typing");
        cookies.clear();
        if (!unsettled_.empty()) std::this_thread::sleep_for(kRemapSettle);
        unsettled_.clear();
        return typed;
    }

    // The keycode to press for a key. A keypad digit means its digit: the
    // keypad's own keys give End, Down and the like while Num Lock is off (the
    // default on Xvfb and on many desktops), so the digit goes on a key that
    // gives it without a lock or modifier, lent when the keyboard has none.
    Result<xcb_keycode_t> keycode_for(xcb_keysym_t sym, KeyboardMap& map) {
        if (sym >= XK_KP_0 && sym <= XK_KP_9) {
            if (const auto plain = map.find(sym, true)) return *plain;
            forget_lost_loans(map);
            std::vector<xcb_void_cookie_t> cookies;
            const Result<xcb_keycode_t> lent = lend_keycode(sym, map, cookies);
            const Status remapped = check_all(cookies, "keyboard mapping");
            if (!lent) return lent.error();
            if (!remapped) return remapped.error();
            return *lent;
        }
        if (const auto code = map.find(sym, false)) return *code;
        return Error("no key on this keyboard for keysym " + hex(sym));
    }

    // Keycodes that someone else has remapped since are no longer ours to
    // use or to restore.
    void forget_lost_loans(const KeyboardMap& map) {
        std::erase_if(lent_, [&map](const Lent& l) { return map.at(l.code, 0) != l.sym; });
        std::erase_if(unsettled_, [this](xcb_keycode_t code) { return !is_lent(code); });
    }

    xcb_void_cookie_t set_keysym(xcb_keycode_t code, xcb_keysym_t sym) {
        // The same keysym with and without Shift, so a held Shift cannot turn
        // the character into another one.
        const xcb_keysym_t syms[2] = {sym, sym};
        return xcb_change_keyboard_mapping_checked(conn_.get(), 1, code, 2, syms);
    }

    Result<KeyboardMap> keyboard_map() {
        const xcb_setup_t* setup = xcb_get_setup(conn_.get());
        const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
        Owned<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
            conn_.get(), xcb_get_keyboard_mapping(conn_.get(), setup->min_keycode, count), nullptr));
        if (!reply) return broken() ? broken_error() : Error("the X server did not send its keyboard mapping");
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
        const int length = xcb_get_keyboard_mapping_keysyms_length(reply.get());
        return KeyboardMap(setup->min_keycode, reply->keysyms_per_keycode,
                           std::vector<xcb_keysym_t>(syms, syms + length));
    }

    static std::int16_t to_coordinate(std::int32_t v) {
        return static_cast<std::int16_t>(std::clamp<std::int32_t>(v, std::numeric_limits<std::int16_t>::min(),
                                                                   std::numeric_limits<std::int16_t>::max()));
    }

    xcb_void_cookie_t fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0) {
        return xcb_test_fake_input_checked(conn_.get(), type, detail, XCB_CURRENT_TIME, root_, x, y, 0);
    }

    bool broken() const { return xcb_connection_has_error(conn_.get()) != 0; }
    static Error broken_error() { return Error("the connection to the X display is broken"); }

    Status check(xcb_void_cookie_t cookie, const std::string& what) { return check_all({cookie}, what); }

    // Waits for the server to have carried out every request; the first one
    // refused is the error.
    Status check_all(const std::vector<xcb_void_cookie_t>& cookies, const std::string& what) {
        std::optional<Error> first;
        for (const xcb_void_cookie_t cookie : cookies) {
            Owned<xcb_generic_error_t> error(xcb_request_check(conn_.get(), cookie));
            if (error && !first) {
                first = Error("the X server refused " + what + " (error " + std::to_string(error->error_code) + ")");
            }
        }
        if (broken()) return broken_error();
        if (first) return *first;
        return {};
    }

    Connection conn_;
    xcb_window_t root_;
    // Oldest loan first.
    std::vector<Lent> lent_;
    // Lent keycodes that typed something since clients last had time to read it.
    std::vector<xcb_keycode_t> unsettled_;
};

}  // namespace

Result<std::unique_ptr<InputInjector>> create_input_injector() {
    int screen_number = 0;
    Connection conn(xcb_connect(nullptr, &screen_number));
    if (xcb_connection_has_error(conn.get()) != 0) return Error("cannot open X display " + display_name());
    if (!x11::has_extension(conn.get(), &xcb_test_id)) {
        return Error("X display " + display_name() + " has no XTEST extension");
    }
    const xcb_screen_t* screen = x11::screen_of(conn.get(), screen_number);
    if (screen == nullptr) {
        return Error("X display " + display_name() + " has no screen " + std::to_string(screen_number));
    }
    const xcb_window_t root = screen->root;
    return std::unique_ptr<InputInjector>(std::make_unique<XTestInjector>(std::move(conn), root));
}

}  // namespace veltor_agent::platform
