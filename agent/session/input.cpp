#include "veltor_agent/session/input.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include "input_keymap.hpp"
#include "platform/input_injector.hpp"
#include "platform/thread_priority.hpp"
#include "platform/trial_trace.hpp"
#include "platform/wording.hpp"
#include "veltor/channel.hpp"
#include "veltor/json.hpp"
#include "veltor/log.hpp"
#include "veltor/utf8.hpp"
#include "veltor_agent/platform/thread_name.hpp"

namespace veltor_agent::input {
namespace {

using platform::InputInjector;
using platform::Key;
using platform::VirtualKey;
using veltor::Error;
using veltor::Result;
using veltor::Status;

// ---- Reading messages ----

using Msg = InputMsg;
using veltor::json::required;
using veltor::json::shape;

// The five variants, each with its tag and its fields in wire order.
constexpr auto kShapes = std::tuple{
    shape("mm", required("x", &Msg::MouseMove::x), required("y", &Msg::MouseMove::y)),
    shape("mb", required("b", &Msg::MouseButton::b), required("d", &Msg::MouseButton::d)),
    shape("sc", required("dx", &Msg::Scroll::dx), required("dy", &Msg::Scroll::dy)),
    shape("k", required("code", &Msg::Key::code), required("d", &Msg::Key::d)),
    shape("tx", required("text", &Msg::Text::text)),
};

// ---- The key map ----

struct KeyMapEntry {
    std::string_view code;
    std::uint16_t virtual_key;
};

// Right-hand modifiers are given the left-hand keys' codes on purpose: the
// host injects one key per modifier whichever side the viewer pressed.
constexpr std::array<KeyMapEntry, 93> kKeyMap = {{
    {"KeyA", 0},          {"KeyS", 1},          {"KeyD", 2},          {"KeyF", 3},         {"KeyH", 4},
    {"KeyG", 5},          {"KeyZ", 6},          {"KeyX", 7},          {"KeyC", 8},         {"KeyV", 9},
    {"KeyB", 11},         {"KeyQ", 12},         {"KeyW", 13},         {"KeyE", 14},        {"KeyR", 15},
    {"KeyY", 16},         {"KeyT", 17},         {"KeyO", 31},         {"KeyU", 32},        {"KeyI", 34},
    {"KeyP", 35},         {"KeyL", 37},         {"KeyJ", 38},         {"KeyK", 40},        {"KeyN", 45},
    {"KeyM", 46},         {"Digit1", 18},       {"Digit2", 19},       {"Digit3", 20},      {"Digit4", 21},
    {"Digit6", 22},       {"Digit5", 23},       {"Digit9", 25},       {"Digit7", 26},      {"Digit8", 28},
    {"Digit0", 29},       {"Equal", 24},        {"Minus", 27},        {"BracketRight", 30}, {"BracketLeft", 33},
    {"Quote", 39},        {"Semicolon", 41},    {"Backslash", 42},    {"Comma", 43},       {"Slash", 44},
    {"Period", 47},       {"Backquote", 50},    {"Numpad0", 82},      {"Numpad1", 83},     {"Numpad2", 84},
    {"Numpad3", 85},      {"Numpad4", 86},      {"Numpad5", 87},      {"Numpad6", 88},     {"Numpad7", 89},
    {"Numpad8", 91},      {"Numpad9", 92},      {"Enter", 36},        {"NumpadEnter", 36}, {"Tab", 48},
    {"Space", 49},        {"Backspace", 51},    {"Escape", 53},       {"Delete", 117},     {"Home", 115},
    {"PageUp", 116},      {"End", 119},         {"PageDown", 121},    {"ArrowLeft", 123},  {"ArrowRight", 124},
    {"ArrowDown", 125},   {"ArrowUp", 126},     {"MetaLeft", 55},     {"MetaRight", 55},   {"ShiftLeft", 56},
    {"ShiftRight", 56},   {"CapsLock", 57},     {"AltLeft", 58},      {"AltRight", 58},    {"ControlLeft", 59},
    {"ControlRight", 59}, {"F1", 122},          {"F2", 120},          {"F3", 99},          {"F4", 118},
    {"F5", 96},           {"F6", 97},           {"F7", 98},           {"F8", 100},         {"F9", 101},
    {"F10", 109},         {"F11", 103},         {"F12", 111},
}};

bool is_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }

// ---- Mapping messages to injected input ----

// A 1920 x 1080 display, assumed when the real size cannot be read.
constexpr float kFallbackExtentX = 1919;
constexpr float kFallbackExtentY = 1079;
// Wheel pixels per scroll step.
constexpr float kPixelsPerStep = 100;
constexpr std::size_t kMaxTypedChars = 256;

std::int32_t saturating_int32(float v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

float clamp_unit(float v) { return std::clamp(v, 0.0f, 1.0f); }

// Steps for a wheel movement in pixels; std::round takes halves away from zero.
std::int32_t scroll_steps(float pixels) { return saturating_int32(std::round(pixels / kPixelsPerStep)); }

bool typeable(char32_t c) {
    if (c == U'\t' || c == U'\n') return true;
    return !(c <= 0x1F || (c >= 0x7F && c <= 0x9F));
}

std::u32string typed_text(std::string_view utf8) {
    std::u32string kept;
    for (char32_t c : veltor::utf8::code_points(utf8)) {
        if (!typeable(c)) continue;
        kept.push_back(c);
        if (kept.size() == kMaxTypedChars) break;
    }
    return kept;
}

platform::MouseButton button_of(std::uint8_t b) {
    switch (b) {
        case 1: return platform::MouseButton::Middle;
        case 2: return platform::MouseButton::Right;
        default: return platform::MouseButton::Left;
    }
}

template <typename T>
void add_once(std::vector<T>& list, const T& item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

template <typename T>
void remove_all(std::vector<T>& list, const T& item) {
    list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

// The injector of one input thread and what it holds down.
class Injection {
public:
    explicit Injection(std::unique_ptr<InputInjector> injector) : injector_(std::move(injector)) {}

    Status handle(const InputMsg& msg) {
        return std::visit([this](const auto& m) { return apply(m); }, msg.value);
    }

    // Keys first, earliest press first, then buttons likewise; a button left
    // down would keep dragging on the host after the viewer is gone.
    void release_held() {
        for (const Key& key : held_keys_) (void)injector_->key(key, false);
        for (platform::MouseButton b : held_buttons_) (void)injector_->button(b, false);
        held_keys_.clear();
        held_buttons_.clear();
    }

private:
    Status apply(const InputMsg::MouseMove& m) {
        float extent_x = kFallbackExtentX, extent_y = kFallbackExtentY;
        if (auto size = injector_->display_size()) {
            extent_x = static_cast<float>(size->width - 1);
            extent_y = static_cast<float>(size->height - 1);
        }
        return injector_->move_pointer(saturating_int32(clamp_unit(m.x) * extent_x),
                                       saturating_int32(clamp_unit(m.y) * extent_y));
    }

    Status apply(const InputMsg::MouseButton& m) {
        const platform::MouseButton button = button_of(m.b);
        if (m.d) add_once(held_buttons_, button);
        else remove_all(held_buttons_, button);
        return injector_->button(button, m.d);
    }

    Status apply(const InputMsg::Scroll& m) {
        Status outcome;
        if (const std::int32_t v = scroll_steps(m.dy); v != 0) {
            outcome = injector_->scroll(platform::ScrollAxis::Vertical, v);
        }
        if (const std::int32_t h = scroll_steps(m.dx); h != 0) {
            outcome = injector_->scroll(platform::ScrollAxis::Horizontal, h);
        }
        return outcome;
    }

    Status apply(const InputMsg::Text& m) {
        const std::u32string text = typed_text(m.text);
        if (text.empty()) return {};
        return injector_->type_text(text);
    }

    // A repeated key-down is pressed again so that the system sees it, and a
    // key-up is sent even for a key not held.
    Status apply(const InputMsg::Key& m) {
        const std::optional<Key> key = keymap(m.code);
        if (!key) return {};
        if (m.d) add_once(held_keys_, *key);
        else remove_all(held_keys_, *key);
        return injector_->key(*key, m.d);
    }

    std::unique_ptr<InputInjector> injector_;
    std::vector<Key> held_keys_;
    std::vector<platform::MouseButton> held_buttons_;
};

// ---- The thread ----

using MessageQueue = veltor::Receiver<Queued>;

void run_input_thread(MessageQueue& queue, const InjectorFactory& make_injector) {
    platform::name_this_thread("veltor-input");
    platform::priority::raise_this_thread();
    const auto logger = veltor::log::get("veltor_agent::input");
    auto injector = make_injector();
    if (!injector) {
        logger->error("input injection unavailable ({}): {}", platform::wording::kInputInjectionRemedy,
                      injector.error().message());
        while (queue.receive()) {
        }
        return;
    }
    Injection injection(std::move(*injector));
    while (const std::optional<Queued> item = queue.receive()) {
        // Announced before the injection: the screen may change before it returns.
        if (item->trial != 0) {
            platform::trial::mark(*logger, item->trial, "dequeued");
            platform::trial::expect_change(item->trial);
        }
        if (const Status status = injection.handle(item->msg); !status) {
            logger->debug("input error: {}", status.error().message());
        }
        platform::trial::mark(*logger, item->trial, "injected");
    }
    injection.release_held();
}

}  // namespace

Result<InputMsg> parse(std::string_view payload) {
    auto doc = veltor::json::parse(payload);
    if (!doc) return doc.error();
    return veltor::json::read_tagged<InputMsg>(*doc, "t", kShapes);
}

std::optional<Key> keymap(std::string_view code) {
    for (const auto& entry : kKeyMap) {
        if (entry.code == code) return VirtualKey{entry.virtual_key};
    }
    if (code.size() == 4 && code.starts_with("Key") && is_ascii(code[3])) {
        const char c = code[3];
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (code.size() == 6 && code.starts_with("Digit") && is_ascii(code[5])) return code[5];
    return std::nullopt;
}

void InputSink::send(InputMsg msg, std::uint64_t trial) const { (void)sender_.try_send({std::move(msg), trial}); }

std::uint64_t start_trial(const InputMsg& msg) {
    static const auto logger = veltor::log::get("veltor_agent::input");
    const auto* key = std::get_if<InputMsg::Key>(&msg.value);
    if (key == nullptr || !platform::trial::wanted(*logger)) return 0;
    const platform::trial::Id trial = platform::trial::next_id();
    logger->debug("trial {} read at {:.3f}: key {} {}", trial, platform::trial::wall_ms(), key->code,
                  key->d ? "down" : "up");
    return trial;
}

InputSink spawn_with(InjectorFactory make_injector) {
    auto [sender, receiver] = veltor::channel<Queued>();
    try {
        // The thread owns the receiving end: once it ends, messages sent to
        // it are dropped.
        std::thread([queue = std::move(receiver), make = std::move(make_injector)]() mutable {
            run_input_thread(queue, make);
        }).detach();
    } catch (const std::system_error&) {
        throw SpawnFailed{};
    }
    return InputSink(std::move(sender));
}

InputSink spawn() { return spawn_with(platform::create_input_injector); }

}  // namespace veltor_agent::input
