#include "veltor_agent/session/input.hpp"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/session/fake_input_injector.hpp"
#include "log_capture.hpp"
#include "platform/input_injector.hpp"
#include "platform/trial_trace.hpp"
#include "session/input_keymap.hpp"
#include "test_support.hpp"
#include "thread_probe.hpp"
#include "veltor/log.hpp"
#include "wire_fixture.hpp"
#include "x_input_window.hpp"
#include "xvfb.hpp"

namespace veltor_agent::input {
namespace {

using platform::DisplaySize;
using platform::InputInjector;
using platform::Key;
using platform::MouseButton;
using platform::ScrollAxis;
using platform::VirtualKey;
using veltor::Error;
using veltor::Result;
using veltor::Status;
using veltor_test::fake_factory;
using veltor_test::FakeInjector;
using veltor_test::Recording;
using veltor_test::XInputEvent;
using namespace std::chrono_literals;

using Move = InputMsg::MouseMove;
using Button = InputMsg::MouseButton;
using Scroll = InputMsg::Scroll;
using KeyMsg = InputMsg::Key;
using Text = InputMsg::Text;

// ---- Reading messages ----

struct ValidCase {
    const char* name;
    std::string payload;
    InputMsg expected;
};

TEST(InputParse, ReadsObjectAndArrayForms) {
    const ValidCase cases[] = {
        {"move", R"({"t":"mm","x":0.5,"y":0.25})", {Move{0.5f, 0.25f}}},
        {"tag last", R"({"y":0.5,"x":0.5,"t":"mm"})", {Move{0.5f, 0.5f}}},
        {"integers as numbers", R"({"t":"mm","x":1,"y":0})", {Move{1.0f, 0.0f}}},
        {"out of range positions kept", R"({"t":"mm","x":-0.2,"y":1.7})", {Move{-0.2f, 1.7f}}},
        {"nearest float", R"({"t":"sc","dx":123456789,"dy":0.1})", {Scroll{123456792.0f, 0.1f}}},
        {"beyond the float range", R"({"t":"sc","dx":1e300,"dy":-1e300})",
         {Scroll{std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}}},
        {"array move", R"(["mm",0.25,0.75])", {Move{0.25f, 0.75f}}},
        {"button", R"({"t":"mb","b":0,"d":true})", {Button{0, true}}},
        {"button 255", R"({"t":"mb","b":255,"d":false})", {Button{255, false}}},
        {"array button", R"(["mb",2,false])", {Button{2, false}}},
        {"scroll", R"({"t":"sc","dx":0,"dy":120})", {Scroll{0.0f, 120.0f}}},
        {"array scroll with exponent", R"(["sc",-50,1.5e2])", {Scroll{-50.0f, 150.0f}}},
        {"key with mods ignored", R"({"t":"k","code":"KeyA","d":true,"mods":1})", {KeyMsg{"KeyA", true}}},
        {"array key", R"(["k","ShiftLeft",false])", {KeyMsg{"ShiftLeft", false}}},
        {"text with escapes", R"({"t":"tx","text":"a\u00e9\n"})", {Text{"a\xc3\xa9\n"}}},
        {"array text", R"(["tx",""])", {Text{""}}},
        {"other keys ignored, even repeated", R"({"t":"tx","text":"hi","x":1,"x":"y","d":null})", {Text{"hi"}}},
        {"surrounding whitespace", " \n\t{\"t\":\"tx\",\"text\":\"w\"} \r\n", {Text{"w"}}},
    };
    for (const auto& c : cases) {
        const auto msg = parse(c.payload);
        ASSERT_TRUE(msg.ok()) << c.name << ": " << msg.error().message();
        EXPECT_EQ(*msg, c.expected) << c.name;
    }
}

// The golden messages the viewer's suites check its builders against: each
// reads as the event it stands for.
TEST(InputParse, ReadsTheViewersGoldenMessages) {
    const std::pair<const char*, InputMsg> cases[] = {
        {"input/mm.json", {Move{0.5f, 0.25f}}},
        {"input/mb.json", {Button{2, true}}},
        {"input/sc.json", {Scroll{-3.5f, 120.0f}}},
        {"input/k.json", {KeyMsg{"KeyA", true}}},
        {"input/tx.json", {Text{"gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x8e\x89\n"}}},
    };
    for (const auto& [file, expected] : cases) {
        const auto msg = parse(veltor_test::wire_fixture(file));
        EXPECT_TRUE(msg.ok() && *msg == expected) << file << ": " << (msg.ok() ? "other values" : msg.error().full());
    }
}

TEST(InputParse, RejectsInvalidMessages) {
    const std::pair<const char*, std::string> cases[] = {
        {"missing field", R"({"t":"mm","x":0.5})"},
        {"tag in capitals", R"({"t":"MM","x":0.5,"y":0.5})"},
        {"missing tag", R"({"x":0.5,"y":0.5})"},
        {"repeated tag", R"({"t":"mm","x":0.5,"y":0.5,"t":"mm"})"},
        {"tag not a string", R"({"t":1,"x":0.5,"y":0.5})"},
        {"unknown tag", R"({"t":"mv","x":0.5,"y":0.5})"},
        {"repeated field", R"({"t":"mm","x":0.1,"y":0,"x":0.2})"},
        {"repeated field, same value", R"({"t":"tx","text":"a","text":"a"})"},
        {"button 1.0", R"({"t":"mb","b":1.0,"d":true})"},
        {"button 256", R"({"t":"mb","b":256,"d":true})"},
        {"button -1", R"({"t":"mb","b":-1,"d":true})"},
        {"button as text", R"({"t":"mb","b":"0","d":true})"},
        {"d as number", R"({"t":"mb","b":0,"d":1})"},
        {"d as null", R"({"t":"k","code":"KeyA","d":null})"},
        {"code not a string", R"({"t":"k","code":5,"d":true})"},
        {"text not a string", R"({"t":"tx","text":["a"]})"},
        {"position as text", R"({"t":"mm","x":"0.5","y":0.5})"},
        {"position as bool", R"({"t":"sc","dx":true,"dy":0})"},
        {"number beyond double", R"({"t":"sc","dx":1e400,"dy":0})"},
        {"array too short", R"(["mm",0.5])"},
        {"array too long", R"(["mm",0.5,0.5,0.5])"},
        {"array fields out of order", R"(["k",true,"KeyA"])"},
        {"empty array", R"([])"},
        {"array without tag", R"([0.5,0.5])"},
        {"array tag in capitals", R"(["TX","a"])"},
        {"array with wrong type", R"(["mb",1.0,true])"},
        {"trailing garbage", R"({"t":"tx","text":"a"} x)"},
        {"two values", R"({"t":"tx","text":"a"}{"t":"tx","text":"b"})"},
        {"empty", ""},
        {"scalar", "42"},
        {"null", "null"},
        {"bare tag", R"("mm")"},
        {"invalid UTF-8", "{\"t\":\"tx\",\"text\":\"\xff\"}"},
        {"button -0", R"({"t":"mb","b":-0,"d":true})"},
        {"byte order mark", "\xEF\xBB\xBF{\"t\":\"tx\",\"text\":\"a\"}"},
        {"text after a NUL", std::string("{\"t\":\"tx\",\"text\":\"a\"}\0junk", 26)},
    };
    for (const auto& [name, payload] : cases) EXPECT_FALSE(parse(payload).ok()) << name;
}

// ---- The key map ----

TEST(InputKeymap, MapsBrowserCodesToKeys) {
    const std::pair<const char*, Key> listed[] = {
        {"KeyA", VirtualKey{0}},        {"KeyM", VirtualKey{46}},        {"KeyZ", VirtualKey{6}},
        {"Digit0", VirtualKey{29}},     {"Digit5", VirtualKey{23}},      {"Digit6", VirtualKey{22}},
        {"Backquote", VirtualKey{50}},  {"Quote", VirtualKey{39}},       {"Numpad8", VirtualKey{91}},
        {"Enter", VirtualKey{36}},      {"NumpadEnter", VirtualKey{36}}, {"Delete", VirtualKey{117}},
        {"PageDown", VirtualKey{121}},  {"ArrowUp", VirtualKey{126}},    {"F1", VirtualKey{122}},
        {"F12", VirtualKey{111}},       {"CapsLock", VirtualKey{57}},    {"MetaLeft", VirtualKey{55}},
        {"MetaRight", VirtualKey{55}},  {"ShiftRight", VirtualKey{56}},  {"AltRight", VirtualKey{58}},
        {"ControlRight", VirtualKey{59}},
        // Codes outside the table that still name one character.
        {"Keya", 'a'},                  {"Key1", '1'},                   {"Key!", '!'},
        {"Digitx", 'x'},                {"DigitA", 'A'},
    };
    for (const auto& [code, key] : listed) {
        const auto mapped = keymap(code);
        ASSERT_TRUE(mapped.has_value()) << code;
        EXPECT_EQ(*mapped, key) << code;
    }
    for (const char* code : {"Insert", "F13", "F24", "NumpadAdd", "PrintScreen", "ScrollLock", "ContextMenu",
                             "IntlBackslash", "keyA", "KEYA", "arrowup", "Key", "KeyAB", "Digit", "Digit10",
                             "Key\xc3\xa9", ""}) {
        EXPECT_FALSE(keymap(code).has_value()) << code;
    }
}

// ---- The input thread, with an injector that records what it is asked ----

// Every log line, with the input thread's debug lines among them.
class LogCapture : public veltor_test::LogCapture {
public:
    LogCapture() : veltor_test::LogCapture("info,veltor_agent::input=debug") {}
};

// Sends each payload through a fresh input thread, ends the session and
// returns every operation asked of the injector, the final releases included.
std::vector<std::string> inject(const std::vector<std::string>& payloads,
                                std::shared_ptr<Recording> rec = std::make_shared<Recording>()) {
    {
        const InputSink sink = spawn_with(fake_factory(rec));
        for (const auto& payload : payloads) {
            auto msg = parse(payload);
            EXPECT_TRUE(msg.ok()) << payload;
            if (msg) sink.send(std::move(*msg));
        }
    }
    return rec->wait_finished();
}

using Ops = std::vector<std::string>;

struct InjectCase {
    const char* name;
    std::vector<std::string> payloads;
    Ops expected;
};

void run_cases(const std::vector<InjectCase>& cases, std::optional<DisplaySize> display = DisplaySize{1440, 900}) {
    for (const auto& c : cases) {
        auto rec = std::make_shared<Recording>();
        rec->display = display;
        EXPECT_EQ(inject(c.payloads, rec), c.expected) << c.name;
    }
}

TEST(InputThread, MapsPointerPositionsOntoTheDisplay) {
    run_cases({
        {"middle column rounds down", {R"({"t":"mm","x":0.5,"y":0.25})"}, {"move 719 224"}},
        {"clamped to the edges", {R"({"t":"mm","x":-0.2,"y":1.7})"}, {"move 0 899"}},
        {"right edge is the last column", {R"({"t":"mm","x":1,"y":0})"}, {"move 1439 0"}},
        {"array form", {R"(["mm",0.25,0.75])"}, {"move 359 674"}},
    });
    run_cases({{"unknown size is 1920 x 1080", {R"({"t":"mm","x":1,"y":0.5})"}, {"move 1919 539"}}},
              std::nullopt);
}

TEST(InputThread, MapsButtonsAndScrolls) {
    run_cases({
        {"left press", {R"({"t":"mb","b":0,"d":true})", R"({"t":"mb","b":0,"d":false})"},
         {"button left down", "button left up"}},
        {"middle and right", {R"({"t":"mb","b":1,"d":false})", R"({"t":"mb","b":2,"d":false})"},
         {"button middle up", "button right up"}},
        {"other numbers are the left button", {R"({"t":"mb","b":3,"d":false})", R"({"t":"mb","b":255,"d":false})"},
         {"button left up", "button left up"}},
        {"under half a step scrolls nothing", {R"({"t":"sc","dx":0,"dy":49})"}, {}},
        {"half a step rounds away from zero",
         {R"({"t":"sc","dx":0,"dy":50})", R"({"t":"sc","dx":0,"dy":-50})"}, {"scroll v 1", "scroll v -1"}},
        {"just under one and a half", {R"({"t":"sc","dx":0,"dy":149.99})"}, {"scroll v 1"}},
        {"one and a half", {R"({"t":"sc","dx":0,"dy":150})"}, {"scroll v 2"}},
        {"horizontal only", {R"({"t":"sc","dx":250,"dy":0})"}, {"scroll h 3"}},
        {"vertical before horizontal", {R"({"t":"sc","dx":-150,"dy":-250})"}, {"scroll v -3", "scroll h -2"}},
        {"nothing carried over", {R"({"t":"sc","dx":0,"dy":40})", R"({"t":"sc","dx":0,"dy":40})"}, {}},
        {"huge wheel saturates", {R"({"t":"sc","dx":-1e12,"dy":1e300})"},
         {"scroll v 2147483647", "scroll h -2147483648"}},
        {"positions beyond the float range are clamped", {R"({"t":"mm","x":-1e300,"y":1e300})"}, {"move 0 899"}},
    });
}

TEST(InputThread, TypesFilteredText) {
    const std::string letters300(300, 'x');
    std::string bells100;
    for (int i = 0; i < 100; ++i) bells100 += "\\u0007";
    run_cases({
        {"control characters dropped", {R"({"t":"tx","text":"a\u0007b\u0085c\td\n"})"}, {"type abc\td\n"}},
        {"carriage return dropped", {R"({"t":"tx","text":"a\r\nb"})"}, {"type a\nb"}},
        {"C1 range bounds", {R"({"t":"tx","text":"\u001f\u007f\u009f\u00a0 ~"})"}, {"type \xc2\xa0 ~"}},
        {"limit counts kept characters",
         {R"({"t":"tx","text":")" + bells100 + letters300 + R"("})"}, {"type " + std::string(256, 'x')}},
        {"limit counts characters, not bytes",
         {R"({"t":"tx","text":")" + std::string(255, 'x') + R"(\ud83d\ude00y"})"},
         {"type " + std::string(255, 'x') + "\xf0\x9f\x98\x80"}},
        {"only control characters", {R"({"t":"tx","text":"\u0007\r\u0000"})"}, {}},
        {"empty", {R"({"t":"tx","text":""})"}, {}},
    });
}

TEST(InputThread, HoldsAndReleasesKeys) {
    run_cases({
        {"unknown codes ignored", {R"({"t":"k","code":"F13","d":true})", R"({"t":"k","code":"Insert","d":true})"}, {}},
        {"repeated key-down pressed again, held once",
         {R"({"t":"k","code":"ShiftLeft","d":true})", R"({"t":"k","code":"ShiftLeft","d":true})",
          R"({"t":"k","code":"ShiftLeft","d":false})"},
         {"key vk56 down", "key vk56 down", "key vk56 up"}},
        {"key-up without key-down still released", {R"({"t":"k","code":"KeyA","d":false})"}, {"key vk0 up"}},
        {"both Option keys are one key",
         {R"({"t":"k","code":"AltLeft","d":true})", R"({"t":"k","code":"AltRight","d":true})",
          R"({"t":"k","code":"AltRight","d":false})"},
         {"key vk58 down", "key vk58 down", "key vk58 up"}},
        {"released at the end in order of first press",
         {R"({"t":"k","code":"ShiftLeft","d":true})", R"({"t":"k","code":"KeyA","d":true})",
          R"({"t":"k","code":"ShiftRight","d":true})"},
         {"key vk56 down", "key vk0 down", "key vk56 down", "key vk56 up", "key vk0 up"}},
        {"a character key differs from the virtual key of the same symbol",
         {R"({"t":"k","code":"Key1","d":true})", R"({"t":"k","code":"Digit1","d":true})"},
         {"key '1' down", "key vk18 down", "key '1' up", "key vk18 up"}},
        {"a key released mid-session is not released again",
         {R"({"t":"k","code":"KeyA","d":true})", R"({"t":"k","code":"KeyB","d":true})",
          R"({"t":"k","code":"KeyA","d":false})"},
         {"key vk0 down", "key vk11 down", "key vk0 up", "key vk11 up"}},
    });
}

// A button still down when the viewer goes would leave the host dragging, so
// held buttons are released after held keys.
TEST(InputThread, ReleasesHeldButtonsAfterHeldKeysAtTheEnd) {
    run_cases({
        {"keys then buttons, each in order of first press",
         {R"({"t":"k","code":"ShiftLeft","d":true})", R"({"t":"mb","b":2,"d":true})",
          R"({"t":"k","code":"KeyA","d":true})", R"({"t":"mb","b":0,"d":true})", R"({"t":"mb","b":2,"d":true})"},
         {"key vk56 down", "button right down", "key vk0 down", "button left down", "button right down",
          "key vk56 up", "key vk0 up", "button right up", "button left up"}},
        {"a released button is not released again",
         {R"({"t":"mb","b":1,"d":true})", R"({"t":"mb","b":1,"d":false})"}, {"button middle down", "button middle up"}},
        {"numbers that mean the left button are one button",
         {R"({"t":"mb","b":0,"d":true})", R"({"t":"mb","b":7,"d":true})", R"({"t":"mb","b":3,"d":false})"},
         {"button left down", "button left down", "button left up"}},
    });
}

class InputThreadLog : public ::testing::Test {
protected:
    LogCapture log_;
};

TEST_F(InputThreadLog, FailedOperationsAreLoggedAtDebugAndTheThreadGoesOn) {
    auto rec = std::make_shared<Recording>();
    rec->failing = {"button"};
    const Ops ops = inject({R"({"t":"mb","b":0,"d":true})", R"({"t":"mm","x":0,"y":0})"}, rec);
    EXPECT_EQ(ops, (Ops{"button left down", "move 0 0", "button left up"}));
    // The failed release at the end is not logged.
    EXPECT_EQ(log_.lines(),
              std::vector<std::string>{"debug veltor_agent::input: input error: refused button left down"});
}

// With the input target at debug level a key message starts a trial: read,
// then announced to the capture as the change to look for before it is
// injected. Without it, or for other messages, nothing is made.
TEST(InputTrial, AKeyMessageStartsATrialOnlyWhenDebugLinesAreWanted) {
    const struct {
        const char* name;
        const char* directives;
        const char* payload;
        bool trial;
    } cases[] = {
        {"key down at debug", "info,veltor_agent::input=debug", R"({"t":"k","code":"KeyA","d":true})", true},
        {"key up at debug", "info,veltor_agent::input=debug", R"({"t":"k","code":"KeyA","d":false})", true},
        {"pointer move at debug", "info,veltor_agent::input=debug", R"({"t":"mm","x":0.5,"y":0.5})", false},
        {"key at info", "info", R"({"t":"k","code":"KeyA","d":true})", false},
    };
    for (const auto& c : cases) {
        const veltor_test::LogCapture log(c.directives);
        (void)platform::trial::take_expected_change();
        auto rec = std::make_shared<Recording>();
        const auto msg = parse(c.payload);
        ASSERT_TRUE(msg.ok()) << c.name;
        const std::uint64_t trial = start_trial(*msg);
        EXPECT_EQ(trial != 0, c.trial) << c.name;
        {
            const InputSink sink = spawn_with(fake_factory(rec));
            sink.send(*msg, trial);
        }
        (void)rec->wait_finished();
        EXPECT_EQ(platform::trial::take_expected_change(), trial) << c.name;
        std::vector<std::string> stages;
        for (const auto& line : log.lines()) {
            if (line.find("trial ") != std::string::npos) stages.push_back(line.substr(line.find("trial ")));
        }
        if (!c.trial) {
            EXPECT_TRUE(stages.empty()) << c.name;
            continue;
        }
        const std::string id = "trial " + std::to_string(trial);
        ASSERT_EQ(stages.size(), 3u) << c.name;
        EXPECT_TRUE(stages[0].starts_with(id + " read at ")) << stages[0];
        const bool down = std::get<InputMsg::Key>(msg->value).d;
        EXPECT_TRUE(stages[0].ends_with(down ? ": key KeyA down" : ": key KeyA up")) << stages[0];
        EXPECT_TRUE(stages[1].starts_with(id + " dequeued at ")) << stages[1];
        EXPECT_TRUE(stages[2].starts_with(id + " injected at ")) << stages[2];
    }
}

TEST(InputThread, AScrollReportsItsHorizontalStepWhenBothRan) {
    struct Case {
        std::string failing;
        std::string payload;
        std::vector<std::string> log;
    };
    const std::string both = R"({"t":"sc","dx":100,"dy":100})";
    const Case cases[] = {
        {"scroll v", both, {}},
        {"scroll h", both, {"debug veltor_agent::input: input error: refused scroll h 1"}},
        {"scroll", both, {"debug veltor_agent::input: input error: refused scroll h 1"}},
        {"scroll v", R"({"t":"sc","dx":0,"dy":100})", {"debug veltor_agent::input: input error: refused scroll v 1"}},
    };
    for (const auto& c : cases) {
        LogCapture log;
        auto rec = std::make_shared<Recording>();
        rec->failing = {c.failing};
        (void)inject({c.payload}, rec);
        EXPECT_EQ(log.lines(), c.log) << c.failing << " " << c.payload;
    }
}

TEST_F(InputThreadLog, UnknownKeysAndEmptyTextsAreNotLogged) {
    auto rec = std::make_shared<Recording>();
    rec->failing = {""};
    EXPECT_TRUE(inject({R"({"t":"k","code":"F13","d":true})", R"({"t":"tx","text":"\r"})"}, rec).empty());
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(InputThreadLog, WithoutAnInjectorEveryMessageIsDiscardedAfterOneErrorLine) {
    ASSERT_TRUE(veltor_test::eventually([] { return veltor_test::threads_named("veltor-input") == 0; }));
    auto made = std::make_shared<std::atomic<int>>(0);
    {
        const InputSink sink = spawn_with([made]() -> Result<std::unique_ptr<InputInjector>> {
            ++*made;
            return Error("not permitted");
        });
        for (const char* payload : {R"({"t":"mm","x":0,"y":0})", R"({"t":"k","code":"KeyA","d":true})"}) {
            sink.send(*parse(payload));
        }
        ASSERT_TRUE(veltor_test::eventually([&] { return !log_.lines().empty(); }));
    }
    ASSERT_TRUE(veltor_test::eventually([] { return veltor_test::threads_named("veltor-input") == 0; }));
    EXPECT_EQ(made->load(), 1);
    EXPECT_EQ(log_.lines(), std::vector<std::string>{
                                "error veltor_agent::input: input injection unavailable (set DISPLAY to an X "
                                "display with the XTEST extension): not permitted"});
}

TEST(InputThread, SpawnDoesNotWaitForTheInjectorAndKeepsArrivalOrder) {
    std::promise<void> go;
    std::shared_future<void> allowed = go.get_future().share();
    auto rec = std::make_shared<Recording>();
    {
        const InputSink sink = spawn_with([rec, allowed]() -> Result<std::unique_ptr<InputInjector>> {
            allowed.wait();
            return std::unique_ptr<InputInjector>(std::make_unique<FakeInjector>(rec));
        });
        for (int i = 1; i <= 50; ++i) sink.send(InputMsg{Scroll{0, 100.0f * static_cast<float>(i)}});
        go.set_value();
    }
    Ops expected;
    for (int i = 1; i <= 50; ++i) expected.push_back("scroll v " + std::to_string(i));
    EXPECT_EQ(rec->wait_finished(), expected);
}

TEST(InputThread, EndsWhenTheLastCopyOfTheSinkIsGone) {
    ASSERT_TRUE(veltor_test::eventually([] { return veltor_test::threads_named("veltor-input") == 0; }));
    auto rec = std::make_shared<Recording>();
    std::optional<InputSink> first = spawn_with(fake_factory(rec));
    std::optional<InputSink> copy = *first;
    ASSERT_TRUE(veltor_test::eventually([] { return veltor_test::threads_named("veltor-input") == 1; }));

    first.reset();
    copy->send(InputMsg{Button{0, true}});
    ASSERT_TRUE(rec->wait_for([&] { return rec->ops.size() == 1; }));
    EXPECT_FALSE(rec->finished);
    EXPECT_EQ(veltor_test::threads_named("veltor-input"), 1);

    copy.reset();
    EXPECT_EQ(rec->wait_finished(), (Ops{"button left down", "button left up"}));
    EXPECT_TRUE(veltor_test::eventually([] { return veltor_test::threads_named("veltor-input") == 0; }));
}

// ---- On a real X server ----

constexpr std::uint32_t kSentinel = XK_F12;
constexpr std::uint16_t kShift = XCB_MOD_MASK_SHIFT;

class InputOnX : public ::testing::Test {
protected:
    InputOnX() : xvfb_({"1440x900x24"}), display_("DISPLAY", xvfb_.display()), window_(xvfb_.display()) {}

    // Sends the payloads, then a tap of the sentinel key, and returns what
    // the window received before the sentinel.
    std::vector<XInputEvent> exchange(const std::vector<std::string>& payloads, std::uint16_t mods = 0) {
        for (const auto& payload : payloads) {
            auto msg = parse(payload);
            EXPECT_TRUE(msg.ok()) << payload;
            if (msg) sink_->send(std::move(*msg));
        }
        sink_->send(InputMsg{KeyMsg{"F12", true}});
        sink_->send(InputMsg{KeyMsg{"F12", false}});
        std::vector<XInputEvent> events = window_.until(veltor_test::key_up(kSentinel, mods));
        const std::vector<XInputEvent> sentinel = {veltor_test::key_down(kSentinel, mods),
                                                   veltor_test::key_up(kSentinel, mods)};
        if (events.size() < 2 || !std::equal(sentinel.begin(), sentinel.end(), events.end() - 2)) {
            ADD_FAILURE() << "the sentinel key did not arrive";
            return events;
        }
        events.resize(events.size() - 2);
        return events;
    }

    veltor_test::Xvfb xvfb_;
    veltor_test::ScopedEnv display_;
    veltor_test::XInputWindow window_;
    std::optional<InputSink> sink_ = spawn();
};

TEST_F(InputOnX, MovesThePointerWhereTheMessagesSay) {
    using Point = veltor_test::XInputWindow::Point;
    const std::pair<std::string, Point> cases[] = {
        {R"({"t":"mm","x":0.5,"y":0.25})", {719, 224}},
        {R"({"t":"mm","x":-0.2,"y":1.7})", {0, 899}},
        {R"({"t":"mm","x":1,"y":0})", {1439, 0}},
        {R"(["mm",0.25,0.75])", {359, 674}},
        {R"({"t":"mm","x":0,"y":1})", {0, 899}},
    };
    for (const auto& [payload, point] : cases) {
        EXPECT_TRUE(exchange({payload}).empty()) << payload;
        EXPECT_EQ(window_.pointer(), point) << payload;
    }
}

TEST_F(InputOnX, DeliversButtonsWheelsAndKeys) {
    using namespace veltor_test;
    const auto join = [](std::initializer_list<std::vector<XInputEvent>> parts) {
        std::vector<XInputEvent> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const std::pair<std::vector<std::string>, std::vector<XInputEvent>> cases[] = {
        {{R"({"t":"mb","b":0,"d":true})", R"({"t":"mb","b":0,"d":false})"}, {button_down(1), button_up(1)}},
        {{R"({"t":"mb","b":1,"d":true})", R"({"t":"mb","b":1,"d":false})"}, {button_down(2), button_up(2)}},
        {{R"({"t":"mb","b":2,"d":true})", R"({"t":"mb","b":2,"d":false})"}, {button_down(3), button_up(3)}},
        {{R"({"t":"mb","b":9,"d":true})", R"({"t":"mb","b":9,"d":false})"}, {button_down(1), button_up(1)}},
        {{R"({"t":"sc","dx":0,"dy":50})"}, wheel_click(5)},
        {{R"({"t":"sc","dx":0,"dy":-50})"}, wheel_click(4)},
        {{R"({"t":"sc","dx":0,"dy":150})"}, join({wheel_click(5), wheel_click(5)})},
        {{R"({"t":"sc","dx":250,"dy":0})"}, join({wheel_click(7), wheel_click(7), wheel_click(7)})},
        {{R"({"t":"sc","dx":-100,"dy":100})"}, join({wheel_click(5), wheel_click(6)})},
        {{R"({"t":"sc","dx":0,"dy":49})"}, {}},
        {{R"({"t":"k","code":"KeyA","d":true})", R"({"t":"k","code":"KeyA","d":false})"}, key_tap(XK_a)},
        {{R"({"t":"k","code":"ShiftLeft","d":true})", R"({"t":"k","code":"KeyA","d":true})",
          R"({"t":"k","code":"KeyA","d":false})", R"({"t":"k","code":"ShiftRight","d":false})"},
         {key_down(XK_Shift_L), key_down(XK_a, kShift), key_up(XK_a, kShift), key_up(XK_Shift_L, kShift)}},
        {{R"({"t":"k","code":"ControlRight","d":true})", R"({"t":"k","code":"ControlRight","d":false})"},
         {key_down(XK_Control_L), key_up(XK_Control_L, XCB_MOD_MASK_CONTROL)}},
        {{R"({"t":"k","code":"MetaLeft","d":true})", R"({"t":"k","code":"MetaLeft","d":false})"},
         {key_down(XK_Super_L), key_up(XK_Super_L, XCB_MOD_MASK_4)}},
        {{R"({"t":"k","code":"AltRight","d":true})", R"({"t":"k","code":"AltRight","d":false})"},
         {key_down(XK_Alt_L), key_up(XK_Alt_L, XCB_MOD_MASK_1)}},
        {{R"({"t":"k","code":"NumpadEnter","d":true})", R"({"t":"k","code":"NumpadEnter","d":false})"},
         key_tap(XK_Return)},
        {{R"(["k","PageUp",true])", R"(["k","PageUp",false])", R"(["k","ArrowLeft",true])",
          R"(["k","ArrowLeft",false])", R"(["k","F1",true])", R"(["k","F1",false])"},
         join({key_tap(XK_Prior), key_tap(XK_Left), key_tap(XK_F1)})},
        {{R"({"t":"k","code":"Backquote","d":true})", R"({"t":"k","code":"Backquote","d":false})"},
         key_tap(XK_grave)},
        {{R"({"t":"k","code":"Keyz","d":true})", R"({"t":"k","code":"Keyz","d":false})"}, key_tap(XK_z)},
        {{R"({"t":"k","code":"F13","d":true})", R"({"t":"k","code":"Insert","d":true})"}, {}},
    };
    for (const auto& [payloads, expected] : cases) {
        EXPECT_EQ(exchange(payloads), expected) << payloads.front();
    }
}

TEST_F(InputOnX, TypesTextIncludingCharactersTheKeyboardLacks) {
    using namespace veltor_test;
    const auto taps = [](std::initializer_list<std::uint32_t> keysyms) {
        std::vector<XInputEvent> out;
        for (std::uint32_t k : keysyms) {
            out.push_back(key_down(k));
            out.push_back(key_up(k));
        }
        return out;
    };
    const std::pair<std::string, std::vector<XInputEvent>> cases[] = {
        {R"({"t":"tx","text":"hi"})", taps({XK_h, XK_i})},
        // Capitals and shifted symbols are typed as such, without Shift.
        {R"({"t":"tx","text":"Hi!"})", taps({XK_H, XK_i, XK_exclam})},
        {R"({"t":"tx","text":"a\u0007\u00e9\u20ac\u0436\t\r\nb"})",
         taps({XK_a, XK_eacute, 0x10020ac, 0x1000436, XK_Tab, XK_Return, XK_b})},
        // The same unusual character again, in a later message.
        {R"(["tx","\u20ac\u00e9"])", taps({0x10020ac, XK_eacute})},
    };
    for (const auto& [payload, expected] : cases) EXPECT_EQ(exchange({payload}), expected) << payload;
}

TEST_F(InputOnX, ReleasesHeldKeysAndButtonsWhenTheSessionEnds) {
    using namespace veltor_test;
    EXPECT_EQ(exchange({R"({"t":"k","code":"ShiftLeft","d":true})", R"({"t":"k","code":"KeyA","d":true})",
                        R"({"t":"mb","b":0,"d":true})"},
                       kShift),
              (std::vector<XInputEvent>{key_down(XK_Shift_L), key_down(XK_a, kShift), button_down(1)}));
    sink_.reset();
    EXPECT_EQ(window_.until(button_up(1)),
              (std::vector<XInputEvent>{key_up(XK_Shift_L, kShift), key_up(XK_a), button_up(1)}));
}

TEST(InputOnXWithoutXTest, DiscardsEveryMessageAfterOneErrorLine) {
    ASSERT_TRUE(veltor_test::eventually([] { return veltor_test::threads_named("veltor-input") == 0; }));
    veltor_test::Xvfb xvfb({"640x480x24"}, {"-extension", "XTEST"});
    veltor_test::ScopedEnv display("DISPLAY", xvfb.display());
    veltor_test::XInputWindow window(xvfb.display());
    const auto before = window.pointer();
    LogCapture log;
    {
        const InputSink sink = spawn();
        sink.send(*parse(R"({"t":"mm","x":0.9,"y":0.9})"));
        sink.send(*parse(R"({"t":"mb","b":0,"d":true})"));
        ASSERT_TRUE(veltor_test::eventually([&] { return !log.lines().empty(); }));
    }
    ASSERT_TRUE(veltor_test::eventually([] { return veltor_test::threads_named("veltor-input") == 0; }));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"error veltor_agent::input: input injection unavailable (set "
                                                    "DISPLAY to an X display with the XTEST extension): X display " +
                                                    xvfb.display() + " has no XTEST extension"});
    EXPECT_EQ(window.pointer(), before);
    EXPECT_FALSE(window.next(50ms).has_value());
}

}  // namespace
}  // namespace veltor_agent::input
