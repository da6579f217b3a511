// The viewer's pointer, button, scroll, key and text events: their wire format
// on the "input" data channel, the per-session queue that carries them to the
// input thread, and the key map that turns browser key codes into host keys.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "veltor/channel.hpp"
#include "veltor/error.hpp"

namespace veltor_agent::platform {
class InputInjector;
}  // namespace veltor_agent::platform

namespace veltor_agent::input {

// One message of the "input" channel, tagged on the wire by "t".
struct InputMsg {
    // "mm": a position as fractions of the shared picture (0 left/top, 1 right/bottom).
    struct MouseMove {
        float x = 0;
        float y = 0;
        bool operator==(const MouseMove&) const = default;
    };
    // "mb": the browser's button number (0 left, 1 middle, 2 right); d presses.
    struct MouseButton {
        std::uint8_t b = 0;
        bool d = false;
        bool operator==(const MouseButton&) const = default;
    };
    // "sc": wheel movement in pixels; positive scrolls right and down.
    struct Scroll {
        float dx = 0;
        float dy = 0;
        bool operator==(const Scroll&) const = default;
    };
    // "k": the browser's keyboard-event code of a physical key; d is key down.
    struct Key {
        std::string code;
        bool d = false;
        bool operator==(const Key&) const = default;
    };
    // "tx": characters to type.
    struct Text {
        std::string text;
        bool operator==(const Text&) const = default;
    };

    std::variant<MouseMove, MouseButton, Scroll, Key, Text> value;
    bool operator==(const InputMsg&) const = default;
};

// Reads one payload of the "input" channel: a JSON object tagged by "t", or
// the array form ["mm", 0.5, 0.25]. Strict: a missing, repeated or mistyped
// field, an unknown tag or anything but whitespace after the value is an error.
veltor::Result<InputMsg> parse(std::string_view payload);

// Makes the injector of an input thread, on that thread.
using InjectorFactory = std::function<veltor::Result<std::unique_ptr<platform::InputInjector>>()>;

// A message on its way to the input thread, with the input-to-frame trial it
// starts (0 for none; see platform/trial_trace.hpp).
struct Queued {
    InputMsg msg;
    std::uint64_t trial = 0;
};

// The sending end of a session's input queue. Copies share the queue, which
// closes when the last of them is gone; the input thread then releases what
// it holds and ends.
class InputSink {
public:
    // Queues the message and returns at once; never blocks. A message sent
    // after the input thread has ended is discarded.
    void send(InputMsg msg, std::uint64_t trial = 0) const;

private:
    friend InputSink spawn_with(InjectorFactory make_injector);
    explicit InputSink(veltor::Sender<Queued> sender) : sender_(std::move(sender)) {}
    veltor::Sender<Queued> sender_;
};

// Starts a trial for a key message just read off the channel when the input
// target logs at debug level, and marks its reading; 0 otherwise.
std::uint64_t start_trial(const InputMsg& msg);

// Starting the input thread failed. Unrecoverable: it is thrown and nothing
// catches it.
struct SpawnFailed {
    const char* what() const noexcept { return "spawn input thread"; }
};

// Starts the thread "veltor-input" with this system's injector, created on that
// thread; returns without waiting for it. Nobody joins the thread.
InputSink spawn();

// spawn() with the injector that `make_injector` makes.
InputSink spawn_with(InjectorFactory make_injector);

}  // namespace veltor_agent::input
